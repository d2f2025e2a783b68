/*
 * Queues each job's notices for one worker thread, where they are posted as JSON to a local
 * runner. deliver() only builds the body and posts it; deliverHere() creates the runner on first
 * use and handles bodies in the order they were posted, and the destructor ends the runner on that
 * same thread.
 */
#include "push_delivery.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using namespace Qt::StringLiterals;

PushDelivery::PushDelivery(QString deno, QString functionsDir, FunctionsRunner::Environment environment)
    : m_deno(std::move(deno))
    , m_dir(std::move(functionsDir))
    , m_environment(std::move(environment))
{
    m_thread.setObjectName(u"push"_s);
    // Functors posted to this object run on m_thread, because that is the thread it is moved to.
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

PushDelivery::~PushDelivery()
{
    // Runs after the bodies already queued. It has to come before quit(): without a running event
    // loop this blocking call would not return.
    QMetaObject::invokeMethod(m_context, [this] { m_runner.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void PushDelivery::deliver(const QByteArray &userId, const QByteArray &jobId)
{
    const nlohmann::json body{ { "userId", userId.toStdString() }, { "jobId", jobId.toStdString() } };
    const QByteArray text = QByteArray::fromStdString(body.dump());
    QMetaObject::invokeMethod(m_context, [this, text] { deliverHere(text); }, Qt::QueuedConnection);
}

void PushDelivery::deliverHere(const QByteArray &body)
{
    if (m_unavailable)
        return;
    if (!m_runner) {
        m_runner = std::make_unique<FunctionsRunner>(m_deno, m_dir, FunctionsRunner::Serving::PushOnly);
        QString error;
        if (!m_runner->start(m_environment, &error)) {
            std::fprintf(stderr, "localbase: Web Push notices are not delivered: %s\n", qPrintable(error));
            // Later bodies return at the top instead of trying to start the runner again.
            m_runner.reset();
            m_unavailable = true;
            return;
        }
    }
    HttpRequest request;
    request.method = "POST";
    request.headers.insert("content-type", "application/json");
    request.body = body;
    request.peer = "127.0.0.1";
    const HttpResponse answer = m_runner->forward(request, u"deliver"_s);
    if (answer.status != 202)
        std::fprintf(stderr, "localbase: a job's notices were not handed over (%d)\n", answer.status);
}
