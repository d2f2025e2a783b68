/*
 * Puts a typed call and answer on top of the Messenger's bytes: incoming calls are decoded for the
 * handler, and its Result encodes what goes back through the Reply.
 */
#include "channel/method_channel.h"

using namespace Qt::StringLiterals;

void MethodChannel::Result::success(QCborValue value) const
{
    m_reply(codec::encodeResult(MethodResult::success(std::move(value))));
}

void MethodChannel::Result::error(QString code, QString message, QCborValue details) const
{
    m_reply(codec::encodeResult(MethodResult::error(std::move(code), std::move(message), std::move(details))));
}

void MethodChannel::Result::notImplemented() const
{
    m_reply(codec::encodeResult(MethodResult::notImplemented()));
}

MethodChannel::MethodChannel(Messenger *messenger, QString name)
    : m_messenger(messenger)
    , m_name(std::move(name))
{ }

void MethodChannel::setMethodCallHandler(CallHandler handler)
{
    if (!handler) {
        m_messenger->setHandler(m_name, {});
        return;
    }
    // Captures the handler but not `this`, so the registration keeps working after the
    // MethodChannel is destroyed.
    m_messenger->setHandler(m_name, [handler = std::move(handler)](QByteArray bytes, Messenger::Reply reply) {
        Result result;
        result.m_reply = std::move(reply);
        const MethodCall call = codec::decodeCall(bytes);
        // decodeCall() signals failure by an empty method name, so a call really sent with an
        // empty name is refused too.
        if (call.method.isEmpty()) {
            result.error(u"bad-call"_s, u"The call could not be read."_s);
            return;
        }
        handler(call, result);
    });
}
