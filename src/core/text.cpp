/*
 * Formats instants as UTC text and shortens long strings, with no dependence on locale or time
 * zone settings.
 */
#include "core/text.h"

#include <ctime>

QString isoTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so one microsecond before 1970 gives 0 seconds and a
    // fraction of -1. Borrowing a second makes that -1 and 999999, which prints as
    // 23:59:59.999999.
    if (fraction < 0) { // instants before 1970
        fraction += 1'000'000;
        seconds -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    const int millis = static_cast<int>(fraction / 1000);
    const int rest = static_cast<int>(fraction % 1000);
    QString out = QString::fromLatin1(head) + u'.' + QString::number(millis).rightJustified(3, u'0');
    // Padding keeps the place value: a rest of 5 is written as 005.
    if (rest != 0)
        out += QString::number(rest).rightJustified(3, u'0');
    return out + u'Z';
}

QString now()
{
    return isoTime(std::chrono::system_clock::now());
}

QString shortText(const QString &text, int max)
{
    if (text.size() <= max)
        return text;
    // The ellipsis takes one unit, so "abcdefg" at 5 becomes "abcd…". The floor of 0 matters
    // because left() returns the whole string for a negative length.
    return text.left(std::max(0, max - 1)) + QChar(0x2026);
}
