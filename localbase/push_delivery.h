#pragma once

#include "functions_runner.h"

#include <QThread>

#include <memory>

// Web Push for the built-in functions: `notify` hands each job's notices to the functions' own
// TypeScript delivery code, run under Deno (FunctionsRunner's push-only serving) on a thread of its
// own, so that neither the reply nor the request threads ever wait for Deno or a push service. Deno
// starts at the first notice; if it cannot, notices are not delivered and that is said once.
class PushDelivery
{
public:
    PushDelivery(QString deno, QString functionsDir, FunctionsRunner::Environment environment);
    ~PushDelivery();
    PushDelivery(const PushDelivery &) = delete;
    PushDelivery &operator=(const PushDelivery &) = delete;

    //! Hands the notices of job `jobId` of user `userId` over and returns at once; safe on any thread.
    void deliver(const QByteArray &userId, const QByteArray &jobId);

private:
    void deliverHere(const QByteArray &body);

    QString m_deno;
    QString m_dir;
    FunctionsRunner::Environment m_environment;
    QThread m_thread;
    QObject *m_context = nullptr; // lives on m_thread
    std::unique_ptr<FunctionsRunner> m_runner; // made, used and ended on m_thread only
    bool m_unavailable = false;
};
