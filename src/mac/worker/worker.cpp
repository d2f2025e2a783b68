#include "mac/worker/worker.h"

#include "backend/client.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/system.h"
#include "mac/worker/worker_texts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <limits>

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
    // A worker that is stopping cannot start again until it has stopped: its lanes may still be
    // finishing, and new ones beside them would run two sending lanes and recover the jobs the old
    // ones still hold.
    if (m_running || m_halting)
        co_return;
    m_stopping = false;
    m_interrupting = false;
    m_suspects.clear();
    setRunning(true);
    const Busy starting(this);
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
    // This install's check-in row exists before its first claim, so that another Mac never takes a
    // job it holds for one left by an install it has never seen.
    co_await checkIn();
    if (m_stopping)
        co_return;
    log(texts::watching);
    listenForJobs();
    lane(&Worker::sendingWake, &Worker::sendingOpen, [this] {
        return sendingStep();
    });
    lane(&Worker::draftingWake, &Worker::draftingOpen, [this] {
        return draftOne();
    });
    lane(&Worker::draftingWake, &Worker::draftingOpen, [this] {
        return draftOne();
    });
}

QCoro::Task<> Worker::stop(bool interruptRuns)
{
    m_stopping = true;
    if (interruptRuns)
        m_interrupting = true;
    if (m_reportTimer)
        m_reportTimer->stop();
    setRunning(false);
    setHalting(true);
    Q_EMIT stopRequested();
    // A lane ends only after its step; a Claude Code run may take long, so wait in slices. A start
    // still installing or recovering ends at its next step.
    while (m_busy > 0)
        co_await signalEmitted(this, &Worker::settled, std::chrono::seconds(30));
    m_interrupting = false;
    setHalting(false);
}

void Worker::setHalting(bool halting)
{
    if (m_halting == halting)
        return;
    m_halting = halting;
    Q_EMIT haltingChanged(halting);
}

QCoro::Task<> Worker::lane(void (Worker::*wake)(), bool (Worker::*open)() const, Step step)
{
    const Busy lane(this);
    WakeUp woken;
    connect(this, wake, &woken, &WakeUp::wake);
    QString lastProblem; // what this lane's last pass failed with; empty after one that did not
    while (!m_stopping) {
        woken.take(); // this pass serves every wake so far
        bool handled = false;
        QString problem;
        try {
            handled = co_await step();
        } catch (const std::exception &e) {
            problem = texts::problem + errorText(e);
        } catch (...) {
            problem = texts::problem + u"unknown error"_s;
        }
        // A failure that repeats pass after pass (an outage, a session that has ended) is logged once.
        if (!problem.isEmpty() && problem != lastProblem)
            log(problem);
        lastProblem = problem;
        // Only a pass that looked and found nothing trusts the feed to say when to look again: a
        // closed gate costs the backend nothing to look at, and a failed pass may have missed a job
        // whose change the feed has already told.
        if (!handled && !m_stopping)
            co_await safetyPause(
                timing::lanePause, timing::lanePauseFeedHealthy, &woken, !problem.isEmpty() || !(this->*open)());
    }
}

QCoro::Task<> Worker::safetyPause(
    std::chrono::milliseconds fast, std::chrono::milliseconds slow, WakeUp *wake, bool fastAnyway)
{
    if (wake->take())
        co_return;
    if (m_feedHealthy && !fastAnyway) {
        SignalLatch latch(this, &Worker::stopRequested);
        latch.also(wake, &WakeUp::woken);
        latch.also(this, &Worker::feedLost);
        if (!co_await latchFired(&latch, timing::safetyNet(slow)))
            co_return; // the whole slow pause
        if (wake->take() || m_stopping)
            co_return;
        // The feed was lost: what it would have told since is unknown, so look at the fast pace.
    }
    co_await pauseUnless(timing::scaled(fast), this, &Worker::stopRequested, wake);
}

void Worker::setFeedHealthy(bool healthy)
{
    if (healthy == m_feedHealthy)
        return;
    m_feedHealthy = healthy;
    if (!healthy)
        Q_EMIT feedLost();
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
    args["mac"] = MacSystem::installId().toStdString();
    co_return co_await claimThrough(u"claim_next"_s, args);
}

QCoro::Task<std::optional<Job>> Worker::claimDraft()
{
    json args = json::object();
    args["mac"] = MacSystem::installId().toStdString();
    co_return co_await claimThrough(u"claim_draft"_s, args);
}

QCoro::Task<std::optional<Job>> Worker::claimThrough(QString function, json args)
{
    Query query = Api::db()->rpc(function, args);
    // In flight until answered: a job the backend moved for it may not be in any lane yet.
    const quint64 serial = ++m_claimsMade;
    m_claimsInFlight.insert(serial);
    json reply;
    try {
        reply = co_await query.execute();
    } catch (...) {
        m_claimsInFlight.remove(serial);
        throw;
    }
    m_claimsInFlight.remove(serial);
    if (!reply.is_array())
        throw UserError(texts::claimReplyNotList);
    if (reply.empty())
        co_return std::nullopt;
    // A row that does not make a Job is never held: the sweep fails it.
    co_return Job::fromRow(reply[0]);
}

namespace {

QString columnText(const json &row, const char *column)
{
    return row.contains(column) && row[column].is_string() ? QString::fromStdString(row[column].get<std::string>())
                                                           : QString();
}

// The columns recovery and the sweep read: enough to decide and to word the failure.
constexpr auto leftOverColumns = "id,status,session_id,claimed_by,saving_by";

// Who holds a left-over job: the one saving it for a draft_requested job, the claimer otherwise.
const char *ownerColumn(const QString &status)
{
    return status == u"draft_requested"_s ? "saving_by" : "claimed_by";
}

} // namespace

QCoro::Task<> Worker::failLeftOver(json row)
{
    const QString id = columnText(row, "id");
    const QString status = columnText(row, "status");
    if (id.isEmpty())
        co_return;
    json changes = json::object();
    changes["status"] = "failed";
    if (status == u"working"_s) {
        changes["progress"] = nullptr;
        changes["ask"] = nullptr;
        changes["ask_reply"] = nullptr;
        const QString error = texts::stoppedWhileWorking
            + (columnText(row, "session_id").isEmpty() ? texts::dictateAgain : texts::carryOn);
        changes["error"] = error.toStdString();
    } else if (status == u"draft_requested"_s) {
        // Mail may have saved it: back to the phone, never saved again without the person's look.
        changes["status"] = "drafted";
        changes["error"] = texts::stoppedWhileSaving.toStdString();
    } else {
        changes["error"] = texts::stoppedWhileSending.toStdString();
    }
    const char *owner = ownerColumn(status);
    PendingWrite write;
    write.jobId = id;
    write.match["status"] = status.toStdString();
    write.match[owner] = row.contains(owner) ? row[owner] : json(nullptr);
    write.changes = changes;
    if (co_await writeOnce(write))
        co_await Api::notify(id);
}

QCoro::Task<Worker::Holders> Worker::holders(bool byName)
{
    const std::string since = isoTime(std::chrono::system_clock::now() - timing::ownerSilence).toStdString();
    Holders h;
    Query installs = Api::db()->from(u"mac_installs"_s).select(u"install"_s);
    const json installRows = co_await installs.execute();
    for (const auto &row : installRows)
        h.installs.insert(columnText(row, "install"));
    Query live = Api::db()->from(u"mac_installs"_s).select(u"install"_s);
    live.gte(u"last_seen"_s, since);
    const json liveRows = co_await live.execute();
    for (const auto &row : liveRows)
        h.liveInstalls.insert(columnText(row, "install"));
    if (byName) {
        Query macs = Api::db()->from(u"macs"_s).select(u"name"_s);
        macs.gte(u"last_seen"_s, since);
        const json macRows = co_await macs.execute();
        for (const auto &row : macRows)
            h.liveNames.insert(columnText(row, "name"));
    }
    co_return h;
}

QCoro::Task<QString> Worker::ownName()
{
    const QString name = MacSystem::macName();
    // This install's last check-in: its row, or before it has one (the first start after an upgrade
    // from a version that checked in by name only), the heartbeat, which every version writes after
    // each check-in.
    QString lastOwn;
    Query own = Api::db()->from(u"mac_installs"_s).select(u"last_seen"_s);
    own.eq(u"install"_s, MacSystem::installId().toStdString());
    const json ownRows = co_await own.execute();
    if (ownRows.is_array() && !ownRows.empty())
        lastOwn = columnText(ownRows[0], "last_seen");
    if (lastOwn.isEmpty()) {
        QFile heartbeat(MacSystem::heartbeatFile());
        static const QRegularExpression stamp(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\\z"_s);
        if (heartbeat.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(heartbeat.read(64)).trimmed();
            if (stamp.match(text).hasMatch())
                lastOwn = text;
        }
    }
    if (lastOwn.isEmpty())
        co_return QString();
    // Compared by the backend, to the microsecond both are written with.
    Query since = Api::db()->from(u"macs"_s).select(u"name"_s);
    since.eq(u"name"_s, name.toStdString());
    since.gt(u"last_seen"_s, lastOwn.toStdString());
    const json sinceRows = co_await since.execute();
    if (sinceRows.is_array() && !sinceRows.empty())
        co_return QString();
    co_return name;
}

bool Worker::leftOver(const json &row, const Holders &holders, bool atStart) const
{
    const QString id = columnText(row, "id");
    if (id.isEmpty() || m_held.contains(id) || PendingWrites::load(id))
        return false; // a lane of this process carries it, or its result is still owed
    const QString status = columnText(row, "status");
    const QString owner = columnText(row, ownerColumn(status));
    if (status == u"draft_requested"_s && owner.isEmpty())
        return false; // a draft no one is saving waits for a sending lane
    if (owner == MacSystem::installId())
        return true;
    if (atStart && !owner.isEmpty() && owner == holders.ownName && status != u"draft_requested"_s)
        return true; // claimed by an earlier version of this install, under this Mac's name
    if (holders.installs.contains(owner))
        return !holders.liveInstalls.contains(owner);
    // Claimed by no Mac, or by name by an older Parlevo: judged by that name's check-in, and only at
    // start, as such versions always were.
    return atStart && (owner.isEmpty() || !holders.liveNames.contains(owner));
}

QCoro::Task<> Worker::recover()
{
    co_await flushPending();
    Holders live = co_await holders(true);
    if (!m_ownNameJudged)
        live.ownName = co_await ownName();
    for (const char *status : { "working", "sending", "draft_requested" }) {
        Query query = Api::db()->from(u"jobs"_s).select(QString::fromLatin1(leftOverColumns));
        query.eq(u"status"_s, status);
        const json rows = co_await query.execute();
        for (const auto &row : rows) {
            if (leftOver(row, live, true))
                co_await failLeftOver(row);
        }
    }
    m_ownNameJudged = true;
}

QCoro::Task<> Worker::sweep()
{
    if (m_sweeping)
        co_return;
    m_sweeping = true;
    try {
        co_await flushPending();
        Query query = Api::db()->from(u"jobs"_s).select(QString::fromLatin1(leftOverColumns));
        query.in(u"status"_s, json::array({ "working", "sending", "draft_requested" }));
        const json rows = co_await query.execute();
        // Who holds jobs is asked only when there are jobs to judge: an idle Mac's sweep is one request.
        Holders live;
        if (!rows.empty())
            live = co_await holders(false);
        const quint64 oldestInFlight = m_claimsInFlight.isEmpty()
            ? std::numeric_limits<quint64>::max()
            : *std::min_element(m_claimsInFlight.begin(), m_claimsInFlight.end());
        QHash<QString, quint64> suspects;
        for (const auto &row : rows) {
            if (!leftOver(row, live, false))
                continue;
            const QString id = columnText(row, "id");
            // Seen last time too, and no claim then in flight can still be handing it to a lane.
            if (m_suspects.contains(id) && m_suspects.value(id) < oldestInFlight && !m_stopping)
                co_await failLeftOver(row);
            else
                suspects.insert(id, m_suspects.value(id, m_claimsMade));
        }
        m_suspects = suspects;
    } catch (...) {
        m_sweeping = false;
        throw;
    }
    m_sweeping = false;
}

QCoro::Task<> Worker::flushPending()
{
    for (const PendingWrite &write : PendingWrites::all()) {
        if (m_held.contains(write.jobId))
            continue;
        bool applied = false;
        try {
            applied = co_await writeOnce(write);
        } catch (const std::exception &e) {
            // Kept for the next pass; one write the backend refuses must not hold up the others.
            log(texts::problem + texts::resultKept + errorText(e));
            continue;
        }
        PendingWrites::remove(write.jobId);
        if (applied) {
            if (!write.doneLine.isEmpty())
                log(write.doneLine);
            co_await Api::notify(write.jobId);
        }
    }
}

json Worker::heldAs(const Job &job, const QString &status)
{
    json match = json::object();
    match["status"] = status.toStdString();
    match["claimed_by"] = job.claimedBy ? json(job.claimedBy->toStdString()) : json(nullptr);
    return match;
}

QCoro::Task<bool> Worker::writeOnce(PendingWrite write)
{
    Query query = Api::db()->from(u"jobs"_s).update(write.changes);
    query.eq(u"id"_s, write.jobId.toStdString());
    for (const auto &[column, value] : write.match.items()) {
        if (value.is_null())
            query.isNull(QString::fromStdString(column));
        else
            query.eq(QString::fromStdString(column), value);
    }
    query.select(u"id"_s);
    const json rows = co_await query.execute();
    co_return rows.is_array() && !rows.empty();
}

QCoro::Task<Worker::Written> Worker::finalWrite(PendingWrite write)
{
    PendingWrites::save(write);
    HeldJob held(this, write.jobId); // the sweep leaves it to this loop meanwhile
    QElapsedTimer clock;
    clock.start();
    auto wait = timing::scaled(timing::finalWriteRetry);
    const auto limit = timing::scaled(timing::finalWriteLimit);
    while (true) {
        try {
            const bool applied = co_await writeOnce(write);
            PendingWrites::remove(write.jobId);
            co_return Written{ applied, std::nullopt };
        } catch (const std::exception &e) {
            if (m_stopping || clock.elapsed() + wait.count() > limit.count())
                co_return Written{ false, errorText(e) };
        }
        co_await pauseUnless(wait, this, &Worker::stopRequested);
        wait = std::min(wait * 2, timing::scaled(timing::finalWriteRetryMax));
    }
}

QCoro::Task<bool> Worker::checkIn()
{
    try {
        const QString name = MacSystem::macName();
        co_await Api::macCheckIn(claudeOk, mailOk, name, MacSystem::installId());
        QFile heartbeat(MacSystem::heartbeatFile());
        if (heartbeat.open(QIODevice::WriteOnly | QIODevice::Truncate))
            heartbeat.write(now().toUtf8());
    } catch (...) {
        // A missed check-in shows as a stale heartbeat, which is what the watchdog looks for.
        co_return false;
    }
    co_return true;
}

QCoro::Task<> Worker::report()
{
    if (!co_await checkIn())
        co_return;
    if (!m_running || m_stopping)
        co_return;
    try {
        co_await sweep();
    } catch (const std::exception &e) {
        log(texts::problem + errorText(e));
    } catch (...) { }
}
