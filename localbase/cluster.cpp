#include "cluster.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString binDir = u"/usr/lib/postgresql/15/bin/"_s;

} // namespace

Cluster::Cluster(QString dataDir)
    : m_dataDir(std::move(dataDir))
{
    if (geteuid() == 0) {
        if (const passwd *pw = getpwnam("postgres")) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
            m_asOther = true;
        }
    }
}

Cluster::~Cluster()
{
    stop();
}

void Cluster::prepareChild(QProcess &process) const
{
    const bool asOther = m_asOther;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    process.setChildProcessModifier([asOther, uid, gid] {
        if (asOther) {
            setgroups(0, nullptr);
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(127);
        }
        // The server must not outlive localbase, even when localbase is killed. Set after the change
        // of user, which would clear it.
        prctl(PR_SET_PDEATHSIG, SIGINT);
    });
    process.setProcessChannelMode(QProcess::MergedChannels);
}

bool Cluster::run(const QString &program, const QStringList &args, QString *error)
{
    QProcess process;
    prepareChild(process);
    process.start(binDir + program, args);
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = u"%1 failed: %2"_s.arg(program, QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

bool Cluster::copy(const QString &from, const QString &to)
{
    // Run as this process's user: root keeps the copy's owner (the postgres user) as it is.
    QProcess cp;
    cp.start(u"cp"_s, { u"-a"_s, from, to });
    return cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
}

bool Cluster::createData(QString *error)
{
    // initdb takes seconds; a throwaway cluster starts from a copy of a pristine one made once.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + u"/localbase"_s;
    const QString pristine = cache + u"/pg15-cluster"_s;
    if (m_temp && QFileInfo::exists(pristine + u"/PG_VERSION"_s) && copy(pristine, m_dataDir))
        return true;
    // initdb wants an empty folder. A named folder stays where it is, owned by the server's user: its
    // parent may be one that user cannot write to.
    const QFileInfoList leftovers =
        QDir(m_dataDir).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : leftovers) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    if (!run(u"initdb"_s,
            { u"-D"_s,
                m_dataDir,
                u"-U"_s,
                u"postgres"_s,
                u"-A"_s,
                u"trust"_s,
                u"-E"_s,
                u"UTF8"_s,
                u"--locale=C.UTF-8"_s,
                u"--no-sync"_s,
                u"--no-instructions"_s },
            error))
        return false;
    if (m_temp && QDir().mkpath(cache)) {
        // Another localbase may be making the same copy: the rename of a whole folder decides.
        const QString partial = pristine + u".partial-"_s + QString::number(QCoreApplication::applicationPid());
        if (copy(m_dataDir, partial)
            && ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(pristine).constData()) != 0)
            QDir(partial).removeRecursively();
    }
    return true;
}

bool Cluster::start(QString *error)
{
    if (m_dataDir.isEmpty()) {
        m_temp = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/localbase-XXXXXX"_s);
        if (!m_temp->isValid()) {
            *error = u"cannot make a temporary folder: "_s + m_temp->errorString();
            return false;
        }
        m_socketDir = m_temp->path();
        m_dataDir = m_socketDir + u"/data"_s;
    } else {
        m_dataDir = QFileInfo(m_dataDir).absoluteFilePath();
        QDir().mkpath(m_dataDir);
        m_socketDir = m_dataDir;
    }
    if (m_asOther) {
        // The temporary folder (or the named one) must belong to the server's user.
        const QString top = m_temp ? m_temp->path() : m_dataDir;
        if (chown(QFile::encodeName(top).constData(), m_uid, m_gid) != 0) {
            *error = u"cannot hand %1 to the postgres user"_s.arg(top);
            return false;
        }
    }
    if (!QFileInfo::exists(m_dataDir + u"/PG_VERSION"_s) && !createData(error))
        return false;
    m_server = std::make_unique<QProcess>();
    prepareChild(*m_server);
    // A development database: durability is traded for speed.
    const QStringList settings{ u"listen_addresses="_s,
        u"fsync=off"_s,
        u"synchronous_commit=off"_s,
        u"full_page_writes=off"_s,
        u"wal_level=logical"_s,
        u"max_connections=200"_s,
        u"timezone=UTC"_s,
        // Claimed jobs leave dead index entries in front of the queue: clean them up soon.
        u"autovacuum_naptime=2"_s,
        u"autovacuum_vacuum_scale_factor=0.05"_s };
    QStringList args{ u"-D"_s, m_dataDir, u"-k"_s, m_socketDir };
    for (const QString &setting : settings)
        args << u"-c"_s << setting;
    m_server->start(binDir + u"postgres"_s, args);
    if (!m_server->waitForStarted(10000)) {
        *error = u"cannot start postgres: "_s + m_server->errorString();
        return false;
    }
    const QByteArray info = conninfo();
    QDeadlineTimer deadline(20000);
    while (PQping(info.constData()) != PQPING_OK) {
        if (m_server->state() != QProcess::Running || deadline.hasExpired()) {
            *error = u"postgres did not start: "_s + QString::fromLocal8Bit(m_server->readAll()).trimmed();
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

void Cluster::stop()
{
    if (m_server && m_server->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_server->processId()), SIGINT);
        if (!m_server->waitForFinished(10000)) {
            m_server->kill();
            m_server->waitForFinished(5000);
        }
    }
    m_server.reset();
    m_temp.reset(); // removes the throwaway cluster
}

QByteArray Cluster::conninfo() const
{
    return "host='" + QFile::encodeName(m_socketDir) + "' user=postgres dbname=postgres";
}

QString Cluster::url() const
{
    return u"postgresql://postgres@/postgres?host="_s + QString::fromUtf8(QUrl::toPercentEncoding(m_socketDir));
}
