/*
 * Turns an answer without a value into an exception that still carries its code, message and
 * details.
 */
#include "channel/channel_error.h"

using namespace Qt::StringLiterals;

ChannelError::ChannelError(QString code, QString message, QCborValue details)
    : std::runtime_error(message.toStdString())
    , m_code(std::move(code))
    , m_details(std::move(details))
{ }

ChannelError ChannelError::from(const MethodResult &result, const QString &channel, const QString &method)
{
    if (result.isError())
        return ChannelError(result.code, result.message, result.details);
    // Anything but an error lands here, even a value, so callers check isValue() first.
    return ChannelError(u"notImplemented"_s, u"Nothing in this app answers \"%1\" on %2."_s.arg(method, channel));
}
