// The REST query language: a select list, a filter and an order, each on a line of the input.
#include "rest_query.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList lines = text.split(u'\n');
    const QStringList columns{ QStringLiteral("id"), QStringLiteral("status") };
    const auto attempt = [](auto &&call) {
        try {
            call();
        } catch (const RestError &e) {
            // A RestError must blame the request, with 400 or 404; another status traps, and
            // another exception type is not caught here.
            if (e.status != 400 && e.status != 404)
                __builtin_trap();
        }
    };
    attempt([&] {
        (void)selectList(lines.value(0), "\"t\"", &columns);
    });
    attempt([&] {
        (void)selectList(lines.value(0), "\"t\"", nullptr);
    });
    attempt([&] {
        Binder binder;
        const QString filter = lines.value(1);
        // Without "=" eq is -1, so left() and mid(0) both give the whole line.
        const qsizetype eq = filter.indexOf(u'=');
        (void)filterSql(filter.left(eq), filter.mid(eq + 1), "\"t\"", binder);
    });
    attempt([&] {
        (void)orderSql(lines.value(2), "\"t\"");
    });
    return 0;
}
