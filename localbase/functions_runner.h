#pragma once

#include "http_request.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>

// The TypeScript edge functions of a folder (supabase/functions), run under Deno in one child process
// the way a hosted project runs them: each gets the request with its headers and the environment a
// hosted project gives (SUPABASE_URL, SUPABASE_ANON_KEY, SUPABASE_SERVICE_ROLE_KEY, SUPABASE_DB_URL).
// Nothing is downloaded: Deno runs from its cache (scripts/setup fills it) and the folder's lock file.
class FunctionsRunner
{
public:
    struct Environment {
        QString apiUrl;
        QByteArray anonKey; // the legacy anon JWT, as a hosted project's SUPABASE_ANON_KEY
        QByteArray serviceKey; // the legacy service-role JWT
        QString databaseUrl;
        int attemptsPerMinute = 0;
        QByteArray vapidPublicKey; // the pair and subject that sign Web Push requests
        QByteArray vapidPrivateKey;
        QString vapidSubject;
    };

    // Every function of the folder, or only the delivery of Web Push notices for the built-in
    // functions: POST /deliver {"userId", "jobId"}, answered at once and delivered after.
    enum class Serving { Functions, PushOnly };

    FunctionsRunner(QString deno, QString functionsDir, Serving serving = Serving::Functions);
    ~FunctionsRunner();
    FunctionsRunner(const FunctionsRunner &) = delete;
    FunctionsRunner &operator=(const FunctionsRunner &) = delete;

    //! Starts Deno on the main thread and waits (at most 120 s) until it serves. Deno's own output
    //! goes to this process's standard error.
    bool start(const Environment &environment, QString *error);

    //! Answers a request for `/functions/v1/` + `name` through Deno. Blocks the calling thread (at most
    //! `answerTimeout`); safe on any thread, at any time (503 until start() succeeded).
    HttpResponse forward(const HttpRequest &request, const QString &name) const;

    static constexpr int answerTimeoutMs = 60'000;
    static constexpr qsizetype maxAnswer = 8 * 1024 * 1024;

private:
    QString m_deno;
    QString m_dir;
    Serving m_serving;
    QTemporaryDir m_scratch;
    QProcess m_process;
    QByteArray m_secret; // what each forwarded request carries; set before Deno starts
    std::atomic<quint16> m_port = 0; // set once Deno serves
};
