#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A PostgreSQL 15 cluster that localbase runs itself: in a throwaway folder (removed by the
// destructor) or in a folder the user names (kept). It listens on a Unix socket only. When localbase
// runs as root, the server runs as the `postgres` user, which PostgreSQL requires.
class Cluster
{
public:
    //! `dataDir` empty: a throwaway cluster in a temporary folder.
    explicit Cluster(QString dataDir = {});
    ~Cluster();

    //! Creates the cluster when needed, starts the server and waits until it accepts connections.
    //! Returns false with the reason in `error`.
    bool start(QString *error);
    //! Stops the server (fast shutdown) and waits for it; the destructor calls it.
    void stop();

    //! libpq connection string of the superuser over the socket.
    QByteArray conninfo() const;
    //! The same as a postgresql:// URL.
    QString url() const;

private:
    bool run(const QString &program, const QStringList &args, QString *error);
    bool createData(QString *error);
    static bool copy(const QString &from, const QString &to);
    void prepareChild(QProcess &process) const;

    QString m_dataDir;
    QString m_socketDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QProcess> m_server;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_asOther = false;
};
