// Writes, reads back and deletes one login Keychain item, as the suites that use the Keychain do.
// Exits 0 when all three worked; otherwise prints what failed.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <cstdio>

namespace {

const QString service = QStringLiteral("parlevo.test.keyring-probe");
const QString account = QStringLiteral("probe");

// Runs `job` to its end within 15 s (an unlock prompt nobody answers would hold it for ever).
bool run(QKeychain::Job *job, const char *what)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    job->setAutoDelete(false);
    job->start();
    if (!finished)
        loop.exec();
    const bool ok = finished && job->error() == QKeychain::NoError;
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", what, finished ? qPrintable(job->errorString()) : "no answer in 15 s");
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QKeychain::WritePasswordJob write(service);
    write.setKey(account);
    write.setTextData(QStringLiteral("probe value"));
    if (!run(&write, "write"))
        return 1;
    QKeychain::ReadPasswordJob read(service);
    read.setKey(account);
    if (!run(&read, "read"))
        return 1;
    if (read.textData() != QStringLiteral("probe value")) {
        std::fprintf(stderr, "read: another value came back\n");
        return 1;
    }
    QKeychain::DeletePasswordJob remove(service);
    remove.setKey(account);
    return run(&remove, "delete") ? 0 : 1;
}
