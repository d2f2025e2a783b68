#pragma once

#include <QByteArray>
#include <QCborValue>
#include <QString>

// The standard method codec: a call or an answer crosses a channel as CBOR bytes, so the two sides
// never share memory.

struct MethodCall {
    QString method;
    QCborValue argument;
};

// One answer to a call: a value, an error {code, message, details}, or "not implemented".
struct MethodResult {
    enum class Kind { Value, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QCborValue value;
    QString code;
    QString message;
    QCborValue details;

    static MethodResult success(QCborValue value);
    static MethodResult error(QString code, QString message, QCborValue details = {});
    static MethodResult notImplemented();
    bool isValue() const { return kind == Kind::Value; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

namespace codec {

QByteArray encodeCall(const MethodCall &call);
// A call that cannot be decoded has an empty method name.
MethodCall decodeCall(const QByteArray &bytes);

QByteArray encodeResult(const MethodResult &result);
// Bytes that are not an answer decode as an error with code "bad-answer".
MethodResult decodeResult(const QByteArray &bytes);

} // namespace codec
