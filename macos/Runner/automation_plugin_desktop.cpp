// Outside macOS: the automation question answered from a state file in the home folder, so that every
// layer above the channel runs as it does on a Mac. `~/.stand-ins/automation.json` maps bundle
// identifiers to what macOS would say (see README.md in this folder); with no file or no entry the
// status is procNotFound, as on a Mac where the application is not running.
#include "automation_plugin.h"
#include "core/timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

QString stateDir()
{
    return QDir::homePath() + u"/.stand-ins"_s;
}

QJsonObject entryFor(const QString &bundleId)
{
    QFile file(stateDir() + u"/automation.json"_s);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(bundleId).toObject();
}

QString recordFile(const QString &name)
{
    return stateDir() + u"/automation/"_s + name;
}

void record(const QString &name, const QString &bundleId)
{
    QDir().mkpath(stateDir() + u"/automation"_s);
    QFile file(recordFile(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bundleId.toUtf8() + '\n');
}

bool recorded(const QString &name, const QString &bundleId)
{
    QFile file(recordFile(name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll().split('\n').contains(bundleId.toUtf8());
}

void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

qint32 AutomationPlugin::permission(const QString &bundleId, bool ask)
{
    const QJsonObject entry = entryFor(bundleId);
    sleepMs(entry.value(u"delay_ms"_s).toInt());
    qint32 status = entry.value(u"status"_s).toInt(statusProcNotFound);
    // An application this host launched keeps running, undecided unless the file says otherwise.
    if (recorded(u"launches"_s, bundleId))
        status = entry.value(u"launched_status"_s).toInt(statusWouldRequireConsent);
    if (status == statusWouldRequireConsent && ask) {
        record(u"prompts"_s, bundleId);
        status = entry.value(u"prompt"_s).toInt(statusNotPermitted);
    }
    return status;
}

bool AutomationPlugin::openInBackground(const QString &bundleId)
{
    const QJsonObject entry = entryFor(bundleId);
    if (entry.isEmpty() || !entry.value(u"installed"_s).toBool(true))
        return false;
    const auto limit = timing::scaled(timing::appLaunchWait);
    const auto launch = std::chrono::milliseconds(entry.value(u"launch_ms"_s).toInt());
    std::this_thread::sleep_for(std::min(launch, limit));
    record(u"launches"_s, bundleId);
    return true;
}

void AutomationPlugin::runOffMainThread(std::function<void()> work)
{
    // A pool of its own: a question may block for long (a prompt, a launch) and must not hold up the
    // app's other pool work. Never freed: a question still running at exit ends with the process.
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    pool->start(std::move(work));
}

void AutomationPlugin::runOnMainThread(std::function<void()> work)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
