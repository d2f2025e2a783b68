#include "mac/worker/worker.h"

#include "backend/client.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/system.h"
#include "mac/worker/worker_texts.h"

#include <QFile>
#include <QTime>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr int activityLines = 40;

} // namespace

Worker *Worker::instance()
{
    // Never freed: lanes, the report timer and detached writes may run to the end of the process.
    static Worker *const worker = new Worker();
    return worker;
}

Worker::Worker(QObject *parent)
    : QObject(parent)
{ }

void Worker::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT runningChanged(running);
}

void Worker::log(const QString &text)
{
    QStringList lines = m_activity;
    lines.prepend(QTime::currentTime().toString(u"HH:mm"_s) + u"  "_s + text);
    while (lines.size() > activityLines)
        lines.removeLast();
    m_activity = lines; // a new list each time, so every line notifies
    Q_EMIT activityChanged(m_activity);
}

QCoro::Task<> Worker::start()
{
    if (m_running)
        co_return;
    m_stopping = false;
    setRunning(true);
    try {
        co_await MacSystem::installScripts();
        co_await recover();
    } catch (...) {
        // Nothing has started yet; the dashboard's next check calls start again once the cause is gone.
        setRunning(false);
        throw;
    }
    if (m_stopping)
        co_return;
    if (!m_reportTimer) {
        m_reportTimer = new QTimer(this);
        connect(m_reportTimer, &QTimer::timeout, this, [this] {
            report();
        });
    }
    m_reportTimer->start(timing::scaled(timing::reportInterval));
    report();
    log(texts::watching);
    lane([this] {
        return sendingStep();
    });
    lane([this] {
        return draftOne();
    });
    lane([this] {
        return draftOne();
    });
}

QCoro::Task<> Worker::stop()
{
    m_stopping = true;
    if (m_reportTimer)
        m_reportTimer->stop();
    setRunning(false);
    Q_EMIT stopRequested();
    // A lane ends only after its step; a Claude Code run may take long, so wait in slices.
    while (m_lanes > 0)
        co_await signalEmitted(this, &Worker::laneEnded, std::chrono::seconds(30));
}

QCoro::Task<> Worker::lane(Step step)
{
    ++m_lanes;
    while (!m_stopping) {
        bool handled = false;
        try {
            handled = co_await step();
        } catch (const std::exception &e) {
            log(texts::problem + errorText(e));
        } catch (...) {
            log(texts::problem + u"unknown error"_s);
        }
        if (!handled && !m_stopping)
            co_await pauseUnless(timing::scaled(timing::lanePause), this, &Worker::stopRequested);
    }
    --m_lanes;
    Q_EMIT laneEnded();
}

QCoro::Task<bool> Worker::sendingStep()
{
    if (!mailOk)
        co_return false;
    if (co_await sendOne())
        co_return true;
    co_return co_await parkOne();
}

QCoro::Task<std::optional<Job>> Worker::claim(QString want, QString becomes)
{
    json args = json::object();
    args["want"] = want.toStdString();
    args["becomes"] = becomes.toStdString();
    Query query = Api::db()->rpc(u"claim_next"_s, args);
    const json reply = co_await query.execute();
    if (!reply.is_array())
        throw UserError(texts::claimReplyNotList);
    if (reply.empty())
        co_return std::nullopt;
    co_return Job::fromRow(reply[0]);
}

QCoro::Task<> Worker::recover()
{
    Query working = Api::db()->from(u"jobs"_s).select();
    working.eq(u"status"_s, "working");
    const json workingRows = co_await working.execute();
    for (const auto &row : workingRows) {
        const Job job = Job::fromRow(row);
        json changes = json::object();
        changes["status"] = "failed";
        changes["progress"] = nullptr;
        changes["ask"] = nullptr;
        changes["ask_reply"] = nullptr;
        const QString error = texts::stoppedWhileWorking + (job.sessionId ? texts::carryOn : texts::dictateAgain);
        changes["error"] = error.toStdString();
        co_await Api::updateJob(job.id, changes);
        co_await Api::notify(job.id);
    }
    Query sending = Api::db()->from(u"jobs"_s).select();
    sending.eq(u"status"_s, "sending");
    const json sendingRows = co_await sending.execute();
    for (const auto &row : sendingRows) {
        const Job job = Job::fromRow(row);
        json changes = json::object();
        changes["status"] = "failed";
        changes["error"] = texts::stoppedWhileSending.toStdString();
        co_await Api::updateJob(job.id, changes);
        co_await Api::notify(job.id);
    }
}

QCoro::Task<> Worker::report()
{
    try {
        const QString name = MacSystem::macName();
        co_await Api::macCheckIn(claudeOk, mailOk, name);
        QFile heartbeat(MacSystem::heartbeatFile());
        if (heartbeat.open(QIODevice::WriteOnly | QIODevice::Truncate))
            heartbeat.write(now().toUtf8());
    } catch (...) {
        // A missed check-in shows as a stale heartbeat, which is what the watchdog looks for.
    }
}
