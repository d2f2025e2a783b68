// Request heads as a client may send them, whole or cut anywhere.
#include "http_request.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const RequestHead head = RequestHead::parse(bytes);
    if (head.status == RequestHead::Complete) {
        // What the server does with a head: look at its headers and answer.
        (void)head.request.header("upgrade").toLower();
        (void)head.request.queryValue(QStringLiteral("select"));
        HttpResponse response = HttpResponse::json(200, head.request.method);
        (void)serialize(response, head.keepAlive);
        if (head.size > bytes.size() || head.size <= 0)
            __builtin_trap();
    }
    return 0;
}
