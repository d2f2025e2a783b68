// Another Mac of the same user, in a process of its own (the Worker and the backend client are one
// per process): signs in with the given address and password, starts its worker, which recovers what
// it may, and stops it again. HOME and the Mac's name come from the environment the test gives it.
//
//     second_mac <backend url> <publishable key> <email> <password>
//
// Exits 0 once its worker started and stopped, 1 otherwise, saying why on standard error.
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "mac/worker/worker.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fputs("usage: second_mac <url> <key> <email> <password>\n", stderr);
        return 1;
    }
    TimeoutClient http(std::chrono::seconds(30));
    SupabaseClient client(args[1], args[2], &http, QStringLiteral("parlevo.test.second.%1").arg(app.applicationPid()));
    try {
        awaitFor(client.initialise());
        awaitFor(client.auth()->signInWithPassword(args[3], args[4]), std::chrono::seconds(30));
        SupabaseClient::setInstance(&client);
        Worker *worker = Worker::instance();
        worker->claudeOk = false; // this Mac only starts: it takes no job
        worker->mailOk = false;
        if (!awaitFor(worker->start(), std::chrono::seconds(60)) || !worker->running()) {
            std::fputs("the worker did not start\n", stderr);
            return 1;
        }
        awaitFor(worker->stop(), std::chrono::seconds(30));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    SupabaseClient::setInstance(nullptr);
    return 0;
}
