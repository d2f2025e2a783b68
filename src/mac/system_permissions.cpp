// MacSystem's permission checks: Apple Events per application and the login item, asked of the host
// over its two channels; Full Disk Access by opening Mail's index; System Settings through `open`.
#include "channel/channel_error.h"
#include "channel/host_channels.h"
#include "channel/messenger.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/system_process.h"
#include "platform/preferences.h"

#include <QCborMap>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

// One call to the host; its value, or the failure raised unchanged.
QCoro::Task<QCborValue> callHost(QString channel, QString method, QCborValue argument, std::chrono::milliseconds limit)
{
    Messenger *messenger = parlevo::messenger();
    if (!messenger)
        throw ChannelError::from(MethodResult::notImplemented(), channel, method);
    const MethodResult result = co_await messenger->invokeMethod(channel, method, argument, limit);
    if (!result.isValue())
        throw ChannelError::from(result, channel, method);
    co_return result.value;
}

bool isTimeOut(const ChannelError &e)
{
    return e.code() == QLatin1StringView(Messenger::timeoutCode);
}

// The login item calls answer at once on the host; the bound only keeps a broken host from holding
// the caller for ever.
constexpr std::chrono::milliseconds loginItemLimit = std::chrono::minutes(5);

QCoro::Task<bool> callLoginItem(QString method)
{
    const QString channel = QString::fromLatin1(hostChannel::loginItem);
    const QCborValue noArgument;
    const QCborValue value = co_await callHost(channel, method, noArgument, loginItemLimit);
    co_return value.isTrue();
}

} // namespace

QCoro::Task<QString> MacSystem::automation(QString bundleId, bool ask)
{
    const QCborMap arguments{ { u"bundleId"_s, bundleId }, { u"ask"_s, ask } };
    // While macOS may show its consent prompt, the user takes as long as they take.
    const std::chrono::milliseconds limit = ask ? std::chrono::milliseconds(-1) : timing::scaled(timing::quickProcess);
    const QString channel = QString::fromLatin1(hostChannel::automation);
    QCborValue value;
    try {
        value = co_await callHost(channel, u"status"_s, arguments, limit);
    } catch (const ChannelError &e) {
        if (!ask && isTimeOut(e))
            co_return u"noAnswer"_s;
        throw;
    }
    co_return value.isString() ? value.toString() : u"error"_s;
}

QCoro::Task<bool> MacSystem::allowed(QString bundleId, bool ask)
{
    const QString key = u"automation."_s + bundleId;
    const QString answer = co_await automation(bundleId, ask);
    Preferences preferences;
    if (answer == u"notRunning"_s || answer == u"noAnswer"_s)
        co_return preferences.flag(key).value_or(false);
    const bool granted = answer == u"allowed"_s;
    preferences.setFlag(key, granted);
    co_return granted;
}

QCoro::Task<bool> MacSystem::mailAllowed(bool ask)
{
    co_return co_await allowed(QString::fromLatin1(mailBundleId), ask);
}

QCoro::Task<bool> MacSystem::contactsAllowed(bool ask)
{
    co_return co_await allowed(QString::fromLatin1(contactsBundleId), ask);
}

QCoro::Task<bool> MacSystem::messagesAllowed(bool ask)
{
    co_return co_await allowed(QString::fromLatin1(messagesBundleId), ask);
}

QString MacSystem::mailIndex()
{
    return home() + u"/Library/Mail/V10/MailData/Envelope Index"_s;
}

QCoro::Task<bool> MacSystem::mailIndexReadable()
{
    QFile index(mailIndex());
    const bool readable = index.open(QIODevice::ReadOnly);
    index.close();
    co_return readable;
}

QCoro::Task<> MacSystem::openPrivacy(QString anchor)
{
    const QStringList args{ u"x-apple.systempreferences:com.apple.preference.security?"_s + anchor };
    co_await runUnchecked(u"open"_s, args);
}

QCoro::Task<bool> MacSystem::loginItem()
{
    co_return co_await callLoginItem(u"status"_s);
}

QCoro::Task<bool> MacSystem::setLoginItem(bool on)
{
    co_return co_await callLoginItem(on ? u"enable"_s : u"disable"_s);
}
