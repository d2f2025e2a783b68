/*
 * Converts calls and answers to CBOR arrays and back. The answer's kind is told by the array's
 * length and leading number, and decoding checks both, so malformed bytes become an empty call or
 * a "bad-answer" error rather than a crash or a false value.
 */
#include "channel/method_codec.h"

#include <QCborArray>
#include <QCborMap>

using namespace Qt::StringLiterals;

MethodResult MethodResult::success(QCborValue value)
{
    MethodResult r;
    r.kind = Kind::Value;
    r.value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QCborValue details)
{
    MethodResult r;
    r.kind = Kind::Error;
    r.code = std::move(code);
    r.message = std::move(message);
    r.details = std::move(details);
    return r;
}

MethodResult MethodResult::notImplemented()
{
    return MethodResult{};
}

namespace codec {

// A call is the array [method, argument]. An answer is [0, value], [1, code, message, details] or [].

QByteArray encodeCall(const MethodCall &call)
{
    // A call without an argument still writes an undefined element, which keeps the length at the
    // 2 that decodeCall() demands.
    return QCborArray{ call.method, call.argument }.toCborValue().toCbor();
}

MethodCall decodeCall(const QByteArray &bytes)
{
    const QCborValue v = QCborValue::fromCbor(bytes);
    const QCborArray a = v.toArray();
    if (!v.isArray() || a.size() != 2 || !a.at(0).isString())
        return {};
    return MethodCall{ a.at(0).toString(), a.at(1) };
}

QByteArray encodeResult(const MethodResult &result)
{
    QCborArray a;
    switch (result.kind) {
    case MethodResult::Kind::Value:
        // For example, the value true travels as [0, true].
        a = { 0, result.value };
        break;
    case MethodResult::Kind::Error:
        a = { 1, result.code, result.message, result.details };
        break;
    case MethodResult::Kind::NotImplemented:
        break;
    }
    return QCborValue(a).toCbor();
}

MethodResult decodeResult(const QByteArray &bytes)
{
    const QCborValue v = QCborValue::fromCbor(bytes);
    const QCborArray a = v.toArray();
    // toArray() gives an empty array for anything else, so without isArray() unreadable bytes
    // would pass as "not implemented".
    if (v.isArray() && a.isEmpty())
        return MethodResult::notImplemented();
    // The default of -1 makes a leading element that is not a number match neither 0 nor 1.
    if (v.isArray() && a.size() == 2 && a.at(0).toInteger(-1) == 0)
        return MethodResult::success(a.at(1));
    if (v.isArray() && a.size() == 4 && a.at(0).toInteger(-1) == 1)
        return MethodResult::error(a.at(1).toString(), a.at(2).toString(), a.at(3));
    return MethodResult::error(u"bad-answer"_s, u"The channel's answer could not be read."_s);
}

} // namespace codec
