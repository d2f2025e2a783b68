// Another Mac of the same user that takes jobs, in a process of its own (the Worker and the backend
// client are one per process): signs in, starts its worker with Claude Code ready and its polls
// stretched to an hour, so that only a wake from the jobs feed sets it going, prints "started", and
// stops again when its standard input closes. HOME, PATH and the Mac's name come from the environment
// the test gives it.
//
//     listening_mac <backend url> <publishable key> <email> <password>
//
// Exits 0 once its worker started and stopped, 1 otherwise, saying why on standard error.
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "core/timing.h"
#include "mac/worker/worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fputs("usage: listening_mac <url> <key> <email> <password>\n", stderr);
        return 1;
    }
    timing::setTestPollScale(1200); // the slow pace of a healthy feed (60 s, 30 s) becomes many hours
    // Scaled by the test time scale like every wait: 10 s at the suite's 0.05, for a loaded machine.
    TimeoutClient http(std::chrono::seconds(200));
    SupabaseClient client(
        args[1], args[2], &http, QStringLiteral("parlevo.test.listening.%1").arg(app.applicationPid()));
    try {
        awaitFor(client.initialise());
        awaitFor(client.auth()->signInWithPassword(args[3], args[4]), std::chrono::seconds(30));
        SupabaseClient::setInstance(&client);
        Worker *worker = Worker::instance();
        worker->claudePath = QDir::homePath() + QStringLiteral("/.local/bin/claude");
        worker->claudeOk = true;
        worker->mailOk = false;
        if (!awaitFor(worker->start(), std::chrono::seconds(60)) || !worker->running()) {
            std::fputs("the worker did not start\n", stderr);
            return 1;
        }
        std::puts("started");
        std::fflush(stdout);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&input, &app] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                input.setEnabled(false);
                app.quit();
            }
        });
        app.exec();
        awaitFor(worker->stop(), std::chrono::seconds(60));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    SupabaseClient::setInstance(nullptr);
    return 0;
}
