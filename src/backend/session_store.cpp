#include "backend/session_store.h"

#include "core/coro.h"

#include <QPointer>
#include <qt6keychain/keychain.h>

using namespace std::chrono_literals;

namespace {

// A Keychain call is local, but it may sit behind an unlock prompt that nobody answers.
constexpr std::chrono::milliseconds keychainLimit = 10s;

} // namespace

SessionStore::SessionStore(QString service, QString account, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
    , m_account(std::move(account))
{ }

QCoro::Task<std::optional<QString>> SessionStore::load()
{
    if (m_loaded)
        co_return std::optional<QString>(m_value); // a copy: QCoro 0.8 moves from what it returns
    QPointer<SessionStore> self(this);
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setAutoDelete(false);
    job->setKey(m_account);
    SignalLatch latch(job, &QKeychain::Job::finished);
    job->start();
    const bool finished = co_await latchFired(&latch, keychainLimit);
    std::optional<QString> read;
    if (finished && job->error() == QKeychain::NoError)
        read = job->textData();
    job->deleteLater();
    if (!self)
        co_return read;
    // A write that came meanwhile is newer than what the Keychain held.
    if (!m_loaded) {
        m_loaded = true;
        m_value = read;
    }
    co_return std::optional<QString>(m_value);
}

void SessionStore::save(QString text)
{
    m_loaded = true;
    m_value = text;
    m_writes.append(std::move(text));
    drain();
}

void SessionStore::remove()
{
    m_loaded = true;
    m_value.reset();
    m_writes.append(std::nullopt);
    drain();
}

QCoro::Task<bool> SessionStore::flush(std::chrono::milliseconds timeout)
{
    if (!m_draining && m_writes.isEmpty())
        co_return true;
    co_return co_await signalEmitted(this, &SessionStore::drained, timeout);
}

QCoro::Task<> SessionStore::moveFrom(QString fromService)
{
    if (fromService == m_service)
        co_return;
    QPointer<SessionStore> self(this);
    const std::optional<QString> here = co_await load();
    if (!self || here)
        co_return;
    SessionStore old(fromService, m_account);
    const std::optional<QString> value = co_await old.load();
    if (!self || !value)
        co_return;
    save(*value);
    co_await flush();
    if (!self)
        co_return;
    // Removed there only once the Keychain really holds it here.
    SessionStore check(m_service, m_account);
    const std::optional<QString> written = co_await check.load();
    if (written != value)
        co_return;
    old.remove();
    co_await old.flush();
}

QCoro::Task<> SessionStore::drain()
{
    // Detached: one runs at a time and takes the writes in order; guards `this` after each wait.
    if (m_draining)
        co_return;
    m_draining = true;
    QPointer<SessionStore> self(this);
    while (self && !m_writes.isEmpty()) {
        const std::optional<QString> next = m_writes.takeFirst();
        QKeychain::Job *job = nullptr;
        if (next) {
            auto *write = new QKeychain::WritePasswordJob(m_service);
            write->setTextData(*next);
            job = write;
        } else {
            job = new QKeychain::DeletePasswordJob(m_service);
        }
        job->setAutoDelete(false);
        job->setKey(m_account);
        SignalLatch latch(job, &QKeychain::Job::finished);
        job->start();
        co_await latchFired(&latch, keychainLimit);
        job->deleteLater();
    }
    if (!self)
        co_return;
    m_draining = false;
    Q_EMIT drained();
}
