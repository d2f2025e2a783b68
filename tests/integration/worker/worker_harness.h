#pragma once

// A test home with the stand-ins installed, a throwaway localbase with one signed-in user whose
// client is the process's backend client, and helpers to post jobs and watch them as the phone does.

#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "data/api.h"
#include "localbase_fixture.h"
#include "stand_ins.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

class WorkerHarness
{
public:
    using json = nlohmann::ordered_json;

    // Call before anything reads HOME. `via`, when given, gives the address the client uses for the
    // backend's (a proxy in front of it).
    bool setUp(QString *why, const std::function<QString(const QString &)> &via = {})
    {
        if (!m_home.isValid())
            return fail(why, QStringLiteral("no temporary home"));
        qputenv("HOME", m_home.path().toUtf8());
        const QString path = standins::install(m_home.path());
        if (path.isEmpty())
            return fail(why, QStringLiteral("stand-ins not installed"));
        qputenv("PATH", path.toUtf8() + ':' + qgetenv("PATH"));
        if (!m_backend.isReady())
            return fail(why, m_backend.error());
        m_client = std::make_unique<SupabaseClient>(via ? via(m_backend.url()) : m_backend.url(),
            QString::fromUtf8(m_backend.publishableKey()),
            &m_http,
            QStringLiteral("parlevo.test.worker.%1").arg(QCoreApplication::applicationPid()));
        awaitFor(m_client->initialise());
        m_email = QStringLiteral("worker.%1@example.com").arg(QDateTime::currentMSecsSinceEpoch());
        auto session = awaitFor(m_client->auth()->signUp(m_email, password()));
        if (!session || !*session)
            return fail(why, QStringLiteral("sign-up failed"));
        SupabaseClient::setInstance(m_client.get());
        return true;
    }

    void tearDown()
    {
        standins::closeWindows(m_home.path());
        SupabaseClient::setInstance(nullptr);
    }

    QString home() const { return m_home.path(); }
    QString email() const { return m_email; }
    static QString password() { return QStringLiteral("password-123"); }
    QString claudePath() const { return m_home.path() + QStringLiteral("/.local/bin/claude"); }

    // Runs a query; null when it failed (the caller's checks then report what is missing).
    json run(Query query)
    {
        try {
            return awaitFor(query.execute(), std::chrono::seconds(30)).value_or(json());
        } catch (const std::exception &e) {
            qWarning("query failed: %s", e.what());
            return json();
        }
    }

    // Inserts a job as the phone does; gives its id.
    QString post(json row)
    {
        Query q = m_client->from(QStringLiteral("jobs")).insert(row).select(QStringLiteral("id"));
        const json rows = run(q);
        return rows.is_array() && !rows.empty() ? QString::fromStdString(rows[0]["id"].get<std::string>()) : QString();
    }

    json job(const QString &id)
    {
        Query q = m_client->from(QStringLiteral("jobs")).select();
        q.eq(QStringLiteral("id"), id.toStdString());
        const json rows = run(q);
        return rows.is_array() && !rows.empty() ? rows[0] : json();
    }

    json jobs(const QString &status)
    {
        Query q = m_client->from(QStringLiteral("jobs")).select();
        q.eq(QStringLiteral("status"), status.toStdString());
        return run(q);
    }

    // Reads the job every 50 ms until `done` holds of it or `limit` has passed; the last row read.
    json waitForJob(const QString &id, const std::function<bool(const json &)> &done, std::chrono::milliseconds limit)
    {
        QElapsedTimer clock;
        clock.start();
        json row = job(id);
        while (!done(row) && clock.elapsed() < limit.count()) {
            QTest::qWait(50);
            row = job(id);
        }
        return row;
    }

    void update(const QString &id, json changes) { awaitFor(Api::updateJob(id, std::move(changes))); }

    void clearJobs()
    {
        Query q = m_client->from(QStringLiteral("jobs")).remove();
        q.neq(QStringLiteral("status"), "no such status");
        run(q);
    }

    // Time in the form the backend stores.
    static std::string ago(qint64 seconds)
    {
        return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODateWithMs).toStdString();
    }

    // The claude run whose input mentions `marker`.
    std::vector<json> claudeRun(const QString &marker)
    {
        const auto runs = standins::claudeRuns(m_home.path());
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) // newest first
            for (const auto &entry : *run)
                if (entry.contains("stdin")
                    && QString::fromStdString(entry["stdin"].get<std::string>()).contains(marker))
                    return *run;
        return {};
    }

    // The user message of a run.
    static QString promptOf(const std::vector<json> &run)
    {
        for (const auto &entry : run) {
            if (!entry.contains("stdin"))
                continue;
            const json line = json::parse(entry["stdin"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.value("type", "") == "user")
                return QString::fromStdString(line["message"]["content"].get<std::string>());
        }
        return {};
    }

    // The stand-in's record of what the app answered to the run's permission question: its control
    // response (subtype, response), or null.
    static json permissionAnswer(const std::vector<json> &run)
    {
        for (const auto &entry : run) {
            if (!entry.contains("stdin"))
                continue;
            const json line = json::parse(entry["stdin"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.value("type", "") == "control_response")
                return line["response"];
        }
        return json();
    }

    static QStringList argvOf(const std::vector<json> &run)
    {
        QStringList out;
        if (!run.empty() && run[0].contains("argv"))
            for (const auto &a : run[0]["argv"])
                out << QString::fromStdString(a.get<std::string>());
        return out;
    }

    SupabaseClient *client() const { return m_client.get(); }
    LocalbaseFixture &backend() { return m_backend; }
    TimeoutClient &http() { return m_http; }

private:
    static bool fail(QString *why, const QString &text)
    {
        *why = text;
        return false;
    }

    QTemporaryDir m_home;
    LocalbaseFixture m_backend;
    // The client scales its response-head limit by the test time scale like every other duration;
    // 200 s becomes 2 to 10 s under the scales these suites use, so a loaded machine's slow replies
    // are not taken for a backend that does not answer.
    TimeoutClient m_http{ std::chrono::seconds(200) };
    std::unique_ptr<SupabaseClient> m_client;
    QString m_email;
};
