#pragma once

#include "data/api.h"
#include "data/models.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/pending_writes.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class WakeUp;

// The Mac's engine: while it runs, one sending lane and two drafting lanes poll the backend for jobs;
// it recovers jobs an earlier run left half done, checks in every 30 seconds (with the heartbeat file
// for the keep-open watchdog), and keeps the activity log the dashboard shows.
//
// One process-wide instance, created on first use and never freed, so its coroutines may outlive any
// caller. The dashboard sets claudePath, claudeOk and mailOk before start() and after every check;
// the lanes read them afresh at every step.
class Worker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QStringList activity READ activity NOTIFY activityChanged)
    Q_PROPERTY(bool halting READ halting NOTIFY haltingChanged)
public:
    using Step = std::function<QCoro::Task<bool>()>;

    static Worker *instance();

    bool running() const { return m_running; }
    QStringList activity() const { return m_activity; }
    bool stopping() const { return m_stopping; }
    //! A stop() is under way: the worker cannot be started until it has returned.
    bool halting() const { return m_halting; }
    //! The jobs feed is joined and answers its heartbeats: the idle lanes look again after
    //! timing::lanePauseFeedHealthy and a question's answer is polled every timing::askPollFeedHealthy,
    //! not after timing::lanePause and every timing::askPoll.
    bool feedHealthy() const { return m_feedHealthy; }

    std::optional<QString> claudePath;
    bool claudeOk = false;
    bool mailOk = false;

    //! Installs the scripts, recovers, checks in, then starts the periodic check-in and the three
    //! lanes. Does nothing while running or while a stop is under way. When installing or recovering
    //! fails it rethrows, and `running` is false again so that the next start tries afresh.
    QCoro::Task<> start();
    //! Stops the lanes and the check-in; returns once every lane (and a start in progress) has ended.
    //! A lane finishes the job in hand first; an open permission question ends within about 2
    //! seconds. With `interruptRuns` (unpairing), a Claude Code run is ended instead of waited for:
    //! its input is closed, the command is sent SIGTERM and the job fails with "This Mac was
    //! unpaired while Claude was working on this." A message being sent still goes out first.
    QCoro::Task<> stop(bool interruptRuns = false);

    //! Moves one job of status `want` to `becomes` on the backend, recorded as this Mac's; the job, or
    //! nothing to do. The step that claimed it holds it (HeldJob) until it ends.
    QCoro::Task<std::optional<Job>> claim(QString want, QString becomes);
    //! Takes the newest draft_requested job that no one is saving, recorded as this install's
    //! (saving_by, as claims record their owner); its status stays draft_requested. The job, or
    //! nothing to do.
    QCoro::Task<std::optional<Job>> claimDraft();
    //! Writes the results an earlier run kept on disk, then fails the jobs left `working` or
    //! `sending` by this install, by no Mac, by an install that has not checked in for 10 minutes, or
    //! claimed by name (by an older Parlevo) under a name that has not checked in for 10 minutes (or
    //! has no check-in row) or under this Mac's own name (see ownName()), and hands back to the phone
    //! the drafts such an install was saving to Drafts, notifying the phone for each. A job a lane of
    //! this process holds is left alone. Reads only the columns it needs, so a row that would not make
    //! a Job cannot stop it. Runs before this run's first check-in.
    QCoro::Task<> recover();
    //! For tests: the next recovery judges the claims under this Mac's name again, as the first one of
    //! a process does.
    void judgeOwnNameAgain() { m_ownNameJudged = false; }
    //! Checks in with the backend (the `macs` row by name and this install's row), then writes the
    //! heartbeat; while running, also sweeps (below). Never fails.
    QCoro::Task<> report();
    //! Writes results kept on disk that no lane is trying, and fails the `working` and `sending` jobs
    //! (and hands back the drafts being saved) of this install that no lane of this process holds,
    //! and those of installs gone quiet for 10 minutes: those seen at the previous sweep too, with
    //! every claim that was then in flight since answered. Claims by name are left to recover().
    QCoro::Task<> sweep();
    //! Puts "hh:mm  text" (local time) first in the activity log, which keeps 40 lines.
    void log(const QString &text);

    //! The drafting lanes' step: claims a queued job and carries it to its outcome. True when it
    //! handled a job, whatever the outcome.
    QCoro::Task<bool> draftOne();
    //! The status a fresh draft ends in: send_requested (released for sending at once) unless it is
    //! held or revises another, then drafted.
    static QString sendUnlessHeld(const nlohmann::ordered_json &output, const std::optional<Job> &revised);
    //! For a draft that would go at once (`status` send_requested): the sentence it is held with
    //! instead, when a recipient is not known on this Mac (RecipientCheck); otherwise nothing.
    static QCoro::Task<std::optional<QString>> holdUnknown(QString status, QStringList recipients);
    //! The recent answered job that a bare "go" answers, or nothing.
    QCoro::Task<std::optional<Job>> waitingForGo(Job job);

    //! Runs Claude Code once on `job` and gives its structured output; raises UserError otherwise.
    QCoro::Task<nlohmann::ordered_json> runClaude(
        Job job, std::optional<Job> revised, QList<Sender> senders, std::optional<QString> session);
    //! Puts a permission request on the job for the phone and gives Claude Code's decision.
    QCoro::Task<nlohmann::ordered_json> ask(Job job, nlohmann::ordered_json request);

    //! The sending lane's steps (sending.cpp): each gives true when it handled a job, false (touching
    //! nothing) while `mailOk` is false. sendOne claims a send_requested job and sends it; parkOne
    //! saves the newest draft_requested email to Mail's Drafts.
    QCoro::Task<bool> sendOne();
    QCoro::Task<bool> parkOne();

    //! Runs the Mail script: `action` "send" sends, anything else saves to Drafts. Raises UserError
    //! with osascript's error output, or after 120 seconds (osascript is left running).
    QCoro::Task<> mail(QString action, Job job, Sender sender, QStringList to, QStringList cc);

    //! Texts the job's body to each recipient in turn through Messages (text_messages.cpp). Raises
    //! PartialSend at the first recipient it cannot reach, UnconfirmedSend at the first that it may
    //! have reached without a confirmation (the 120-second limit, or no row showing it sent); other
    //! errors pass on. Falls back to SMS only after a failure Messages reported.
    QCoro::Task<> text(Job job, QStringList recipients);
    //! One attempt: "sent", "failed N" (the database's error), "failed: <osascript's error>",
    //! "pending"; without `confirm`, "accepted" once osascript succeeded. Raises ScriptOverdue after
    //! 120 seconds.
    QCoro::Task<QString> textOne(QString body, QString service, QString recipient, bool confirm = true);
    //! "SMS" when the database knows no iMessage handle for `recipient`, else "iMessage".
    QCoro::Task<QString> serviceFor(QString recipient);
    //! Reads the database up to 20 times, 2 seconds apart, for this Mac's newest message to
    //! `recipient` dated after `since`.
    QCoro::Task<QString> outcome(QString recipient, std::chrono::system_clock::time_point since);
    //! One read-only sqlite3 run over the Messages database: its trimmed output, empty on failure.
    static QCoro::Task<QString> sql(QString query);
    //! Whether the Messages database can be read at all (Full Disk Access).
    static QCoro::Task<bool> chatDbReadable();
    //! The Messages database.
    static QString chatDb();

Q_SIGNALS:
    void runningChanged(bool running);
    void activityChanged(const QStringList &activity);
    void haltingChanged(bool halting);
    void stopRequested();
    // A lane, or a start in progress, has ended.
    void settled();
    //! Wakes from the jobs feed (jobs_feed.cpp): each cuts the matching pause short. Spurious ones are
    //! harmless: the woken step claims or reads exactly as after its pause.
    void draftingWake();
    void sendingWake();
    void replyWake(const QString &jobId); // empty: any job's
    //! The jobs feed stopped being healthy: the slow pauses under way give way to the fast pace.
    void feedLost();

private:
    explicit Worker(QObject *parent = nullptr);
    void setRunning(bool running);
    void setHalting(bool halting);
    // The check-in and the heartbeat; false when the check-in failed.
    QCoro::Task<bool> checkIn();
    // Runs `step` until stopping; an idle pause is cut short by `wake`, and a wake during a pass
    // makes the next pass start at once. `open` tells whether the step's gate is open.
    QCoro::Task<> lane(void (Worker::*wake)(), bool (Worker::*open)() const, Step step);
    bool sendingOpen() const { return mailOk; }
    bool draftingOpen() const { return claudeOk && claudePath.has_value(); }
    // The pause of a safety-net poll, cut short by `wake` and by stop(): `fast` unless the jobs feed
    // is healthy (or `fastAnyway`), `slow` while it is. A feed lost during a slow pause leaves at most
    // one fast pause of it.
    QCoro::Task<> safetyPause(
        std::chrono::milliseconds fast, std::chrono::milliseconds slow, WakeUp *wake, bool fastAnyway = false);
    // Follows the user's job rows while the worker runs, and wakes what each change concerns.
    void listenForJobs();
    void wakeFor(const JobChange &change);
    void setFeedHealthy(bool healthy);
    QCoro::Task<bool> sendingStep();
    QCoro::Task<EmailParties> checkedEmail(Job job);
    // One claim through the backend function `function`, counted in flight until it is answered.
    QCoro::Task<std::optional<Job>> claimThrough(QString function, nlohmann::ordered_json args);
    // The write that a claimed job's outcome needs to apply: still in `status`, still this Mac's.
    static nlohmann::ordered_json heldAs(const Job &job, const QString &status);
    // How a final write ended: `applied` when the row still matched; `error` (the last try's) when
    // the backend could not be reached in time, and the write stays on disk for the sweep and the
    // next start.
    struct Written {
        bool applied = false;
        std::optional<QString> error;
    };
    // A job's final write: kept on disk, tried with growing pauses for timing::finalWriteLimit (less
    // when the worker stops).
    QCoro::Task<Written> finalWrite(PendingWrite write);
    // One try of a final write; true when the row still matched. Throws the backend's error.
    static QCoro::Task<bool> writeOnce(PendingWrite write);
    // Tries the writes kept on disk whose jobs no step of this process holds; removes each one the
    // backend took and notifies the phone when it applied; one that fails is logged and kept.
    QCoro::Task<> flushPending();
    // Fails one job found left `working` or `sending` (a row of id, status, session_id and owners),
    // or hands a draft left being saved back to the phone, unless it changed meanwhile; then notifies.
    QCoro::Task<> failLeftOver(nlohmann::ordered_json row);
    // Who may still hold a claimed job: every install with a check-in row, those that checked in
    // within timing::ownerSilence, and (with `byName`) the names that did.
    // `ownName`: the name under which claims by name are this install's own (empty when none are).
    struct Holders {
        QSet<QString> installs;
        QSet<QString> liveInstalls;
        QSet<QString> liveNames;
        QString ownName;
    };
    static QCoro::Task<Holders> holders(bool byName);
    // This Mac's name, when the claims by name under it are this install's: made by an earlier version
    // of it, whose own check-ins keep that name alive. They are, unless another Mac has checked in
    // under the name since this install last did. Empty otherwise, and when this install has no
    // check-in on record. Read before this run's first check-in, at the first recovery of the process
    // only: once this install has checked in, its own check-ins are no witness of the name's.
    static QCoro::Task<QString> ownName();
    // Whether a `working` or `sending` row (id, status, claimed_by), or a `draft_requested` row being
    // saved (saving_by), is left over: its holder is gone.
    // Claims by name and unowned rows count only `atStart`.
    bool leftOver(const nlohmann::ordered_json &row, const Holders &holders, bool atStart) const;

    friend struct HeldJob;
    friend struct Busy;

    bool m_running = false;
    bool m_stopping = false;
    bool m_halting = false; // stop() has not returned yet
    bool m_interrupting = false; // the stop under way ends Claude Code runs (unpairing)
    QStringList m_activity;
    QTimer *m_reportTimer = nullptr;
    int m_busy = 0; // lanes running, and a start in progress
    QHash<QString, int> m_held; // jobs a step of this process is carrying: how many hold each
    quint64 m_claimsMade = 0;
    QSet<quint64> m_claimsInFlight;
    QHash<QString, quint64> m_suspects; // left-over candidates of the last sweep: m_claimsMade then
    bool m_sweeping = false;
    bool m_feedHealthy = false; // the jobs feed is joined and its connection answers its heartbeats
    // The claims under this Mac's name have been judged by a recovery of this process: a later start
    // leaves them to the Mac that made them, as this version never claims by name (see ownName()).
    bool m_ownNameJudged = false;
    quint64 m_feeds = 0; // jobs feeds opened, so that a stopped one's last word is not taken
};

// Counts a lane, or a start in progress, for stop() to wait on while it lives.
struct Busy {
    explicit Busy(Worker *worker)
        : worker(worker)
    {
        ++worker->m_busy;
    }
    ~Busy()
    {
        --worker->m_busy;
        Q_EMIT worker->settled();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

    Worker *worker;
};

// Marks a claimed job as carried by a step of this process while it lives, so that the sweep leaves
// the job alone.
struct HeldJob {
    HeldJob(Worker *worker, QString jobId)
        : worker(worker)
        , jobId(std::move(jobId))
    {
        ++worker->m_held[this->jobId];
    }
    ~HeldJob()
    {
        if (--worker->m_held[jobId] <= 0)
            worker->m_held.remove(jobId);
    }
    HeldJob(const HeldJob &) = delete;
    HeldJob &operator=(const HeldJob &) = delete;

    Worker *worker;
    QString jobId;
};
