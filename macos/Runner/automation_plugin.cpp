// The automation channel's handler and question, the same on every platform; the platform files
// provide the permission check, the launch and the threads.
#include "automation_plugin.h"

#include "channel/method_channel.h"
#include "core/timing.h"

#include <QCborMap>

#include <thread>

using namespace Qt::StringLiterals;

std::optional<AutomationPlugin::Question> AutomationPlugin::readCall(const MethodCall &call)
{
    if (call.method != u"status"_s || !call.argument.isMap())
        return std::nullopt;
    const QCborMap arguments = call.argument.toMap();
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        if (!it.key().isString())
            return std::nullopt;
    }
    const QCborValue bundleId = arguments.value(u"bundleId"_s);
    if (!bundleId.isString())
        return std::nullopt;
    return Question{ bundleId.toString(), arguments.value(u"ask"_s).isTrue() };
}

QString AutomationPlugin::answerFor(qint32 status)
{
    switch (status) {
    case statusAllowed:
        return u"allowed"_s;
    case statusWouldRequireConsent:
        return u"notAsked"_s;
    case statusNotPermitted:
        return u"denied"_s;
    case statusProcNotFound:
        return u"notRunning"_s;
    default:
        return u"error "_s + QString::number(status);
    }
}

QString AutomationPlugin::answer(const Question &question)
{
    qint32 status = permission(question.bundleId, question.ask);
    if (status == statusProcNotFound && question.ask) {
        // macOS can only be asked about a running application: start it without taking the focus,
        // give it a moment to register, and ask again.
        if (!openInBackground(question.bundleId))
            return answerFor(statusProcNotFound);
        std::this_thread::sleep_for(timing::scaled(timing::appLaunchSettle));
        status = permission(question.bundleId, true);
    }
    return answerFor(status);
}

void AutomationPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel))
        .setMethodCallHandler([](const MethodCall &call, MethodChannel::Result result) {
            const std::optional<Question> question = readCall(call);
            if (!question) {
                result.notImplemented();
                return;
            }
            runOffMainThread([question = *question, result] {
                const QString text = answer(question);
                runOnMainThread([result, text] {
                    result.success(text);
                });
            });
        });
}
