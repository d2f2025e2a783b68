#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One Parlevo per user. The first process listens on a local socket; a later launch finds it, asks it
// to bring its window back, and ends without starting a second app.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);

    //! True when another instance answered and took the reopen request (this process should end).
    //! Bounded: waits at most about a second for a running instance, before the event loop starts.
    bool handOverToRunning();

    //! Starts listening for later launches; false if the socket cannot be created.
    bool listen();

    static QString defaultName();

Q_SIGNALS:
    void reopenRequested();

private:
    QString m_name;
    QLocalServer *m_server = nullptr;
};
