#pragma once

#include "data/models.h"
#include "mac/worker/draft_checks.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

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
public:
    using Step = std::function<QCoro::Task<bool>()>;

    static Worker *instance();

    bool running() const { return m_running; }
    QStringList activity() const { return m_activity; }
    bool stopping() const { return m_stopping; }

    std::optional<QString> claudePath;
    bool claudeOk = false;
    bool mailOk = false;

    //! Installs the scripts, recovers, starts the check-in and the three lanes. Does nothing while
    //! running. When installing or recovering fails it rethrows, and `running` is false again so
    //! that the next start tries afresh.
    QCoro::Task<> start();
    //! Stops the lanes and the check-in; returns once every lane has ended (a lane finishes the job
    //! in hand first; an open permission question ends within about 2 seconds).
    QCoro::Task<> stop();

    //! Moves one job of status `want` to `becomes` on the backend; the job, or nothing to do.
    QCoro::Task<std::optional<Job>> claim(QString want, QString becomes);
    //! Fails the jobs an earlier run left `working` or `sending`, notifying the phone for each.
    QCoro::Task<> recover();
    //! Checks in with the backend, then writes the heartbeat. Never fails.
    QCoro::Task<> report();
    //! Puts "hh:mm  text" (local time) first in the activity log, which keeps 40 lines.
    void log(const QString &text);

    //! The drafting lanes' step: claims a queued job and carries it to its outcome. True when it
    //! handled a job, whatever the outcome.
    QCoro::Task<bool> draftOne();
    //! Releases a fresh draft for sending unless it is held or revises another.
    QCoro::Task<> sendUnlessHeld(Job job, nlohmann::ordered_json output, std::optional<Job> revised);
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
    //! PartialSend at the first recipient it cannot reach; other errors (the 120-second limit) pass on.
    QCoro::Task<> text(Job job, QStringList recipients);
    //! One attempt: "sent", "failed N" (the database's error), "failed: <osascript's error>", "pending".
    QCoro::Task<QString> textOne(QString body, QString service, QString recipient);
    //! "SMS" when the database knows no iMessage handle for `recipient`, else "iMessage".
    QCoro::Task<QString> serviceFor(QString recipient);
    //! Reads the database up to 20 times, 2 seconds apart, for this Mac's newest message to
    //! `recipient` dated after `since`.
    QCoro::Task<QString> outcome(QString recipient, std::chrono::system_clock::time_point since);
    //! One read-only sqlite3 run over the Messages database: its trimmed output, empty on failure.
    static QCoro::Task<QString> sql(QString query);
    //! The Messages database.
    static QString chatDb();

Q_SIGNALS:
    void runningChanged(bool running);
    void activityChanged(const QStringList &activity);
    void stopRequested();
    void laneEnded();

private:
    explicit Worker(QObject *parent = nullptr);
    void setRunning(bool running);
    QCoro::Task<> lane(Step step);
    QCoro::Task<bool> sendingStep();
    QCoro::Task<> failJob(Job job, QString error);
    QCoro::Task<EmailParties> checkedEmail(Job job);
    // Writes the changes that record a message that went, tried a few times: the error of the last
    // try when none succeeded.
    QCoro::Task<std::optional<QString>> recordDone(QString jobId, nlohmann::ordered_json changes);

    // A draft Mail saved whose status could not be written: the next pass writes it instead of
    // saving again, as long as the draft is unchanged.
    struct SavedDraft {
        QString shape;
        QStringList cc;
    };

    bool m_running = false;
    bool m_stopping = false;
    QStringList m_activity;
    QTimer *m_reportTimer = nullptr;
    int m_lanes = 0;
    QHash<QString, SavedDraft> m_savedDrafts;
};
