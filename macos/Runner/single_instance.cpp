#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace {
constexpr char reopenLine[] = "reopen\n";
constexpr char takenLine[] = "ok\n";
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
{ }

QString SingleInstance::defaultName()
{
    // Per user and per home, so test runs with their own HOME do not meet each other.
    const QByteArray home = QDir::homePath().toUtf8();
    return QStringLiteral("parlevo-%1-%2").arg(getuid()).arg(qHash(home), 0, 16);
}

bool SingleInstance::handOverToRunning()
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(500))
        return false;
    socket.write(reopenLine);
    if (!socket.waitForBytesWritten(500))
        return false;
    // The running instance confirms, so a socket left by a dead process is not taken for a live one.
    if (!socket.waitForReadyRead(1000))
        return false;
    return socket.readLine() == takenLine;
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // A socket file left by a process that died: nobody answered on it above, so replace it.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto readRequest = [this, socket] {
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == reopenLine) {
                    socket->write(takenLine);
                    socket->flush();
                    Q_EMIT reopenRequested();
                }
                socket->disconnectFromServer();
            };
            connect(socket, &QLocalSocket::readyRead, this, readRequest);
            readRequest(); // the line may have arrived before we listened for it
        }
    });
    return true;
}
