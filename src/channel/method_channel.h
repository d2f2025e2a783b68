#pragma once

#include "channel/messenger.h"

#include <functional>

// The host's side of one named channel: decodes each call and encodes its answer.
class MethodChannel
{
public:
    // The one answer of a call; copyable, callable from any thread, used once.
    class Result
    {
    public:
        void success(QCborValue value = {}) const;
        void error(QString code, QString message, QCborValue details = {}) const;
        void notImplemented() const;

    private:
        friend class MethodChannel;
        Messenger::Reply m_reply;
    };
    using CallHandler = std::function<void(const MethodCall &call, Result result)>;

    MethodChannel(Messenger *messenger, QString name);

    //! Handles every call of this channel with `handler`; a call that cannot be decoded is answered with
    //! an error, so the caller never waits in vain.
    void setMethodCallHandler(CallHandler handler);

private:
    Messenger *m_messenger;
    QString m_name;
};
