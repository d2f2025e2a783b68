#pragma once

#include "channel/method_codec.h"

#include <QString>

#include <stdexcept>

// A call to the host that did not end in a value: the host's error answer (code, message, details as
// it sent them), or no handler for the call. what() is the message, so a caller that shows the
// failure's text shows the host's own words.
class ChannelError : public std::runtime_error
{
public:
    ChannelError(QString code, QString message, QCborValue details = {});

    //! The error answer of `result`, or the not-implemented answer of `method` on `channel` as an
    //! error with code "notImplemented".
    static ChannelError from(const MethodResult &result, const QString &channel, const QString &method);

    const QString &code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }
    const QCborValue &details() const { return m_details; }

private:
    QString m_code;
    QCborValue m_details;
};
