// localbase: a backend for development and tests that speaks the hosted service's protocols, on a
// PostgreSQL cluster of its own (or one it is pointed at).

#include "auth.h"
#include "cluster.h"
#include "db.h"
#include "functions.h"
#include "functions_runner.h"
#include "push_delivery.h"
#include "vapid.h"
#include "gateway.h"
#include "http.h"
#include "jwt.h"
#include "migrations.h"
#include "rest.h"
#include "web_files.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QThread>

#if __has_include("realtime.h")
#include "realtime.h"
// Defined only when the header is found, so a build without it leaves out the whole realtime block
// in main.
#define LOCALBASE_REALTIME 1
#endif

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The handler writes to [1] and the notifier in main watches [0]. It is global because a signal
// handler is passed no context of its own.
int signalPipe[2] = { -1, -1 };

// A signal can interrupt any code, so this calls nothing but write(), which is async-signal-safe;
// quitting the Qt event loop from here would not be. The result is dropped because the handler
// could do nothing about a failure.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// Flushed line by line: stdout is block-buffered when it is a pipe, and a program that started
// this one would otherwise wait for the lines.
void say(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs on the server's pool threads, several calls at once, so what it reaches through its
// references is shared between requests.
HttpResponse route(const HttpRequest &request,
    DbPool &pool,
    const Settings &settings,
    const FunctionSettings &functionSettings,
    const WebFiles *webFiles)
{
    // Answered before the caller is identified, because a browser sends its preflight without the
    // credentials of the request that follows.
    if (request.method == "OPTIONS")
        return HttpResponse{ 200, {}, "ok" }
            .with("Content-Type", "text/plain")
            .with("Access-Control-Allow-Headers",
                "authorization, x-client-info, apikey, content-type, x-retry-count, "
                "prefer, accept-profile, content-profile, x-supabase-api-version")
            .with("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    const Caller caller = identify(request, settings);
    const QString path = request.path;
    // The prefix has 9 characters and 8 are cut, so the handler's path keeps its slash:
    // /rest/v1/items becomes /items. The auth branch does the same, while the functions branch
    // cuts all 14 and passes a bare name: /functions/v1/hello becomes hello.
    if (path.startsWith(u"/rest/v1/"_s))
        return handleRest(request, path.mid(8), caller, pool);
    if (path.startsWith(u"/auth/v1/"_s))
        return handleAuth(request, path.mid(8), caller, pool, settings);
    if (path.startsWith(u"/functions/v1/"_s))
        return handleFunction(request, path.mid(14), caller, pool, functionSettings);
    // Comes after the API prefixes, so a web app cannot shadow them. Without a web folder the
    // pointer is null and the request falls through to the 404.
    if (webFiles && WebFiles::isAppPath(path))
        return webFiles->serve(request, settings.apiUrl, settings.publishableKey, settings.vapidPublicKey);
    return HttpResponse::json(404, R"({"message":"no Route matched with those values"})");
}

} // namespace

// Start-up order matters: the database is set up before the pool and server use it, the server
// listens before anything needs its address, and the ready line comes last. Returns 2 for options
// that contradict each other, 1 when a step of the set-up fails, and otherwise the event loop's
// status.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(u"localbase"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"A local backend for development and tests."_s);
    parser.addHelpOption();
    const QCommandLineOption portOption(u"port"_s, u"Port on 127.0.0.1 (0 picks a free one)."_s, u"port"_s, u"54321"_s);
    const QCommandLineOption dataOption(u"data"_s, u"Keep the database cluster in this folder."_s, u"dir"_s);
    const QCommandLineOption urlOption(u"database-url"_s, u"Use this PostgreSQL database (superuser)."_s, u"url"_s);
    const QCommandLineOption secretOption(u"jwt-secret"_s,
        u"Secret that signs the JWTs."_s,
        u"secret"_s,
        u"super-secret-jwt-token-with-at-least-32-characters-long"_s);
    const QCommandLineOption publishableOption(u"publishable-key"_s,
        u"The publishable API key."_s,
        u"key"_s,
        u"sb_publishable_ACJWlzQHlZjBrEguHvfOxg_3BJgxAaH"_s);
    const QCommandLineOption secretKeyOption(
        u"secret-key"_s, u"The secret API key."_s, u"key"_s, u"sb_secret_N7UND0UgjKTVK-Uodkm0Hg_xSvEMPvz"_s);
    const QCommandLineOption expiryOption(
        u"jwt-expiry"_s, u"Seconds an access token lives."_s, u"seconds"_s, u"3600"_s);
    const QCommandLineOption migrationsOption(u"migrations"_s,
        u"Folder of the migrations to apply."_s,
        u"dir"_s,
        QString::fromUtf8(LOCALBASE_MIGRATIONS_DIR));
    const QCommandLineOption reuseOption(
        u"refresh-reuse-interval"_s, u"Seconds a rotated refresh token may still be used."_s, u"seconds"_s, u"10"_s);
    const QCommandLineOption functionsDirOption(u"functions-dir"_s,
        u"Serve the TypeScript edge functions of this folder under Deno instead of the built-in ones."_s,
        u"dir"_s);
    const QCommandLineOption denoOption(u"deno"_s,
        u"The Deno program for --functions-dir, and that delivers the built-in functions' Web Push notices."_s,
        u"program"_s,
        u"deno"_s);
    const QCommandLineOption vapidSubjectOption(u"vapid-subject"_s,
        u"The address (mailto: or https:) that push services may write to about our pushes."_s,
        u"address"_s,
        u"mailto:localbase@localhost.invalid"_s);
    const QCommandLineOption attemptsOption(
        u"attempts-per-minute"_s, u"Failed attempts per minute and caller address at the functions that take a code or a Mac key."_s, u"n"_s, u"10"_s);
    const QCommandLineOption webDirOption(u"web-dir"_s,
        u"Serve the built web app of this folder at every path outside the API's."_s,
        u"dir"_s);
    const QCommandLineOption outboxOption(
        u"mail-outbox"_s, u"Write the mail the auth service sends into this folder, one file a message."_s, u"dir"_s);
    const QCommandLineOption siteUrlOption(u"site-url"_s,
        u"Where the auth service's links lead when the client names no allowed address (default: the API's root)."_s,
        u"url"_s);
    const QCommandLineOption threadsOption(u"threads"_s, u"Requests answered at once."_s, u"n"_s, u"8"_s);
    parser.addOptions({ portOption,
        dataOption,
        urlOption,
        secretOption,
        publishableOption,
        secretKeyOption,
        expiryOption,
        migrationsOption,
        threadsOption,
        reuseOption,
        functionsDirOption,
        denoOption,
        attemptsOption,
        webDirOption,
        outboxOption,
        siteUrlOption,
        vapidSubjectOption });
    // Ends the process itself for --help or an unknown option, so nothing that needs cleaning up
    // may be started above this line.
    parser.process(app);
    if (parser.isSet(dataOption) && parser.isSet(urlOption)) {
        std::fputs("localbase: give either --data or --database-url, not both\n", stderr);
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so that the cluster is stopped and removed.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    // The byte is picked up by the event loop, where quitting is allowed. One written before the
    // loop runs waits in the socket and ends the loop once it starts.
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        QCoreApplication::quit();
    });
    // Installed only now that the socket pair exists, since the handler writes to it.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection whose other end has gone then fails with EPIPE instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared ahead of the pool and the server: locals are destroyed in reverse order, so the
    // cluster outlives everything below that connects to it, on the early returns as well.
    std::unique_ptr<Cluster> cluster;
    QByteArray conninfo;
    QString databaseUrl;
    if (parser.isSet(urlOption)) {
        databaseUrl = parser.value(urlOption);
        conninfo = databaseUrl.toUtf8();
    } else {
        cluster = std::make_unique<Cluster>(parser.value(dataOption));
        QString error;
        if (!cluster->start(&error)) {
            std::fprintf(stderr, "localbase: %s\n", qPrintable(error));
            return 1;
        }
        conninfo = cluster->conninfo();
        databaseUrl = cluster->url();
    }

    // Runs at every start, so with a kept folder or a given database both steps also meet what an
    // earlier run set up. The admin connection lives only inside this block and is closed before
    // the pool is made.
    try {
        Db admin(conninfo);
        applyPlatform(admin);
        applyMigrations(admin, parser.value(migrationsOption));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "localbase: setting up the database failed: %s\n", e.what());
        return 1;
    }

    Settings settings;
    settings.jwtSecret = parser.value(secretOption).toUtf8();
    settings.publishableKey = parser.value(publishableOption).toUtf8();
    settings.secretKey = parser.value(secretKeyOption).toUtf8();
    // Both keys are signed with the secret stored above, so it has to be set first, and another
    // --jwt-secret changes them both.
    settings.anonJwt = signJwt(keyClaims("anon"), settings.jwtSecret);
    settings.serviceJwt = signJwt(keyClaims("service_role"), settings.jwtSecret);
    // toInt() gives 0 for text that is not a number, so "abc", 0 and -5 all become 1 second here.
    // The reuse interval below may be 0.
    settings.jwtExpiry = std::max(1, parser.value(expiryOption).toInt());
    settings.refreshReuseInterval = std::max(0, parser.value(reuseOption).toInt());
    settings.siteUrl = parser.value(siteUrlOption);
    settings.mailOutbox = parser.value(outboxOption);
    // The VAPID pair is kept beside a named database folder, so that browsers' subscriptions outlive a
    // restart; a throwaway database gets a pair of its own run.
    QString vapidError;
    const VapidKeys vapid = vapidKeys(parser.value(dataOption), parser.value(vapidSubjectOption), &vapidError);
    if (!vapidError.isEmpty()) {
        std::fprintf(stderr, "localbase: %s\n", qPrintable(vapidError));
        return 1;
    }
    settings.vapidPublicKey = vapid.publicKey;
    std::unique_ptr<WebFiles> webFiles;
    if (parser.isSet(webDirOption))
        webFiles = std::make_unique<WebFiles>(parser.value(webDirOption));

    FunctionSettings functionSettings;
    functionSettings.attemptsPerMinute = std::max(1, parser.value(attemptsOption).toInt());
    // A pointer, not a copy: the API address filled in after listening is seen through it too.
    functionSettings.auth = &settings;
    std::unique_ptr<FunctionsRunner> functionsRunner;
    if (parser.isSet(functionsDirOption)) {
        functionsRunner = std::make_unique<FunctionsRunner>(parser.value(denoOption), parser.value(functionsDirOption));
        // The runner is made here but started only after the server listens. The pointer does not
        // own it; functionsRunner must stay alive as long as requests are served.
        functionSettings.runner = functionsRunner.get();
    }

    DbPool pool(conninfo);
    // The handler holds references, so these objects must be declared before the server and
    // outlive it. It also sees fields that are filled in later, such as the API address and the
    // push delivery.
    HttpServer server(
        [&pool, &settings, &functionSettings, &webFiles](const HttpRequest &request) {
            return route(request, pool, settings, functionSettings, webFiles.get());
        },
        std::max(1, parser.value(threadsOption).toInt()));
    if (functionsRunner)
        // The TypeScript functions call the auth service back while their request waits.
        server.setRelayed(u"/functions/v1/"_s, 16);

#ifdef LOCALBASE_REALTIME
    Realtime realtime(conninfo, settings);
    try {
        realtime.install();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "localbase: realtime set-up failed: %s\n", e.what());
        return 1;
    }
    QThread realtimeThread;
    realtimeThread.setObjectName(u"realtime"_s);
    realtimeThread.start();
    // Declared after the thread so that it runs before the thread's destructor, which must not
    // meet a running thread. It covers the failed start below as well: stop() is called only if
    // the object has moved to that thread, but the thread is ended and joined either way.
    const auto stopRealtime = qScopeGuard([&] {
        if (realtime.thread() == &realtimeThread)
            realtime.stop();
        realtimeThread.quit();
        realtimeThread.wait();
    });
    if (QString error; !realtime.run(&realtimeThread, &error)) {
        std::fprintf(stderr, "localbase: realtime did not start: %s\n", qPrintable(error));
        return 1;
    }
    // Set before the server listens, so no upgrade can arrive without its handler.
    server.setUpgradeHandler(u"/realtime/v1/websocket"_s, [&realtime](QTcpSocket *socket) {
        realtime.upgrade(socket);
    });
#endif

    QString error;
    if (!server.listen(quint16(parser.value(portOption).toUInt()), &error)) {
        std::fprintf(stderr,
            "localbase: cannot listen on port %s: %s\n",
            qPrintable(parser.value(portOption)),
            qPrintable(error));
        return 1;
    }
    // Built from the server's port rather than the option, because with --port 0 the number is
    // known only after listening.
    settings.apiUrl = u"http://127.0.0.1:%1"_s.arg(server.port());

    // The functions learn the API's address, so Deno starts once the server listens (until it serves,
    // function requests are answered 503).
    FunctionsRunner::Environment environment{ settings.apiUrl,
        settings.anonJwt,
        settings.serviceJwt,
        databaseUrl,
        functionSettings.attemptsPerMinute,
        vapid.publicKey,
        vapid.privateKey,
        vapid.subject };
    // The built-in functions deliver Web Push through the TypeScript functions' own code.
    std::unique_ptr<PushDelivery> pushDelivery;
    // Either the runner or the push delivery is set, never both.
    if (!functionsRunner) {
        pushDelivery = std::make_unique<PushDelivery>(
            parser.value(denoOption), QString::fromUtf8(LOCALBASE_FUNCTIONS_DIR), environment);
        functionSettings.push = pushDelivery.get();
    }
    if (functionsRunner) {
        if (!functionsRunner->start(environment, &error)) {
            std::fprintf(stderr, "localbase: %s\n", qPrintable(error));
            // Waits for requests in progress before the return destroys the objects they use.
            server.close();
            return 1;
        }
    }

    // With --port 0 this line tells the caller which port was picked. The ready line closes the
    // list, so a program that waits for it has already read all the values.
    say(u"API URL: "_s + settings.apiUrl);
    say(u"Publishable key: "_s + QString::fromUtf8(settings.publishableKey));
    say(u"Secret key: "_s + QString::fromUtf8(settings.secretKey));
    say(u"anon key: "_s + QString::fromUtf8(settings.anonJwt));
    say(u"service_role key: "_s + QString::fromUtf8(settings.serviceJwt));
    say(u"Database URL: "_s + databaseUrl);
    say(u"localbase ready"_s);

    const int status = app.exec();
    // Must come before the return: pushDelivery was declared after the server and is destroyed
    // before it, so no request may still be running by then.
    server.close();
    return status;
}
