#include "functions_runner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Headers a hosted project passes on to a function. The caller's address is set by us, never taken
// from the client: the connection's peer, in a header of our own that the functions are told to read.
constexpr const char *forwardedHeaders[] = {
    "authorization", "apikey", "content-type", "accept", "x-client-info", "x-region", "x-supabase-api-version"
};
constexpr char callerAddressHeader[] = "x-localbase-caller-address";
// Deno's port is open to every local process: it serves only requests that carry this run's secret,
// which localbase alone knows, so that nobody can hand a function a caller address of their choosing.
constexpr char runnerSecretHeader[] = "x-localbase-runner-secret";

// forward() answers with this when Deno is not serving yet, cannot be reached, or sends something
// parseAnswer() rejects; slow or oversized answers get 504 instead.
HttpResponse unavailable()
{
    return HttpResponse::json(503, R"({"error":"The service is not available. Try again shortly."})");
}

// The body of a chunked answer; nullopt when it is cut short or malformed.
std::optional<QByteArray> unchunk(QByteArrayView data)
{
    QByteArray body;
    // Each round takes one size line and its data off the front. For "5\r\nhello\r\n0\r\n\r\n" the
    // first round has end 1 and size 5, so it uses 10 bytes; the next has size 0 and returns
    // "hello".
    for (;;) {
        const qsizetype end = data.indexOf("\r\n");
        if (end < 0)
            return std::nullopt;
        bool ok = false;
        // The size is hexadecimal and may carry extensions after a semicolon, which are dropped:
        // "1a;x=y" gives 26.
        const qsizetype size = data.first(end).toByteArray().split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0 || data.size() < end + 2 + size + 2)
            return std::nullopt;
        if (size == 0)
            return body;
        body += data.sliced(end + 2, size);
        data = data.sliced(end + 2 + size + 2);
    }
}

// An HTTP/1.1 answer read up to the closed connection.
std::optional<HttpResponse> parseAnswer(const QByteArray &data)
{
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = data.first(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    bool ok = false;
    // value(1) is empty when the line has no second word, so toInt fails and the answer is
    // rejected; "HTTP/1.1 200 OK" gives 200.
    const int status = statusLine.value(1).toInt(&ok);
    if (!statusLine.first().startsWith("HTTP/1.") || !ok || status < 100 || status > 599)
        return std::nullopt;
    HttpResponse response;
    response.status = status;
    bool chunked = false;
    // -1 stands for no Content-Length, as distinct from a stated length of 0.
    qint64 length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.first(colon).trimmed().toLower();
        const QByteArray value = line.sliced(colon + 1).trimmed();
        if (name == "transfer-encoding")
            chunked = value.toLower().contains("chunked");
        else if (name == "content-length")
            length = value.toLongLong();
        // What describes the connection or the framing is the server's own business.
        else if (name != "connection" && name != "keep-alive" && name != "date"
            && name != "access-control-allow-origin")
            response.headers.append({ name, value });
    }
    const QByteArrayView rest = QByteArrayView(data).sliced(headEnd + 4);
    // Chunked framing wins over Content-Length, as HTTP requires. With a length, fewer bytes mean
    // a cut answer and surplus ones are dropped; with neither header the closed connection marks
    // the end, so the whole rest is the body.
    if (chunked) {
        const auto body = unchunk(rest);
        if (!body)
            return std::nullopt;
        response.body = *body;
    } else if (length >= 0) {
        if (rest.size() < length)
            return std::nullopt;
        response.body = rest.first(length).toByteArray();
    } else {
        response.body = rest.toByteArray();
    }
    return response;
}

// What Deno may reach: the API on the loopback address, the database (a Unix socket or a host), and
// the browsers' push services (the endpoints the backend takes are on these hosts or the loopback).
struct Reach {
    QStringList net{ u"127.0.0.1"_s,
        u"fcm.googleapis.com"_s,
        u"updates.push.services.mozilla.com"_s,
        u"web.push.apple.com"_s,
        u"*.notify.windows.com"_s };
    QStringList files;
};

// A host parameter that starts with a slash names a socket folder: host=/run/pg without a port
// gives /run/pg/.s.PGSQL.5432, which goes into both lists. Otherwise the URL's own host and port
// go into net alone.
Reach reachOf(const QString &databaseUrl)
{
    Reach reach;
    const QUrl url(databaseUrl);
    const QString socketDir = QUrlQuery(url).queryItemValue(u"host"_s, QUrl::FullyDecoded);
    const int port = url.port(5432);
    if (socketDir.startsWith(u'/')) {
        const QString socket = socketDir + u"/.s.PGSQL.%1"_s.arg(port);
        reach.net << u"unix:"_s + socket;
        reach.files << socket;
    } else if (!url.host().isEmpty()) {
        reach.net << u"%1:%2"_s.arg(url.host()).arg(port);
    }
    return reach;
}

} // namespace

FunctionsRunner::FunctionsRunner(QString deno, QString functionsDir, Serving serving)
    : m_deno(std::move(deno))
    , m_dir(QFileInfo(functionsDir).absoluteFilePath())
    , m_serving(serving)
{ }

FunctionsRunner::~FunctionsRunner()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Drops the handler start() attached, so that a shutdown we ask for is not reported as the
        // runtime having ended.
        QObject::disconnect(&m_process, &QProcess::finished, nullptr, nullptr);
        m_process.terminate();
        // Deno gets 5 s to end by itself before it is killed; the second wait lets a killed
        // process be collected before m_process is destroyed.
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool FunctionsRunner::start(const Environment &environment, QString *error)
{
    if (!QFileInfo(m_dir + u"/deno.json"_s).isFile()) {
        *error = u"%1 has no deno.json: it is not a folder of edge functions"_s.arg(m_dir);
        return false;
    }
    const QString runner = m_scratch.filePath(u"functions_runner.ts"_s);
    if (!m_scratch.isValid() || !QFile::copy(u":/localbase/functions_runner.ts"_s, runner)) {
        *error = u"cannot write the functions runner"_s;
        return false;
    }

    // A hosted project's environment, and only what Deno itself needs besides: nothing of ours leaks in.
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    // The certificates to trust besides the system's (Deno's own fetch, and its Node compatibility that
    // the Web Push library speaks through) pass on: tests trust their push service's this way.
    for (const QString &name : { u"PATH"_s, u"HOME"_s, u"DENO_DIR"_s, u"TMPDIR"_s, u"DENO_CERT"_s, u"NODE_EXTRA_CA_CERTS"_s })
        if (own.contains(name))
            env.insert(name, own.value(name));
    env.insert(u"NO_COLOR"_s, u"1"_s);
    env.insert(u"SUPABASE_URL"_s, environment.apiUrl);
    env.insert(u"SUPABASE_ANON_KEY"_s, QString::fromUtf8(environment.anonKey));
    env.insert(u"SUPABASE_SERVICE_ROLE_KEY"_s, QString::fromUtf8(environment.serviceKey));
    env.insert(u"SUPABASE_DB_URL"_s, environment.databaseUrl);
    env.insert(u"PARLEVO_ATTEMPTS_PER_MINUTE"_s, QString::number(environment.attemptsPerMinute));
    env.insert(u"PARLEVO_CALLER_ADDRESS_HEADER"_s, QString::fromLatin1(callerAddressHeader));
    env.insert(u"PARLEVO_VAPID_PUBLIC_KEY"_s, QString::fromLatin1(environment.vapidPublicKey));
    env.insert(u"PARLEVO_VAPID_PRIVATE_KEY"_s, QString::fromLatin1(environment.vapidPrivateKey));
    env.insert(u"PARLEVO_VAPID_SUBJECT"_s, environment.vapidSubject);
    m_secret = QByteArray::number(QRandomGenerator::system()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    env.insert(u"LOCALBASE_RUNNER_SECRET"_s, QString::fromLatin1(m_secret));
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_dir);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);

    const Reach reach = reachOf(environment.databaseUrl);
    QStringList args{ u"run"_s,
        u"--quiet"_s,
        u"--no-prompt"_s,
        u"--cached-only"_s,
        u"--frozen"_s,
        u"--config"_s,
        m_dir + u"/deno.json"_s,
        u"--allow-env"_s,
        // The Node compatibility's TLS, which the Web Push library speaks through, reads the trusted
        // certificates through a system call Deno counts as system information.
        u"--allow-sys"_s,
        u"--allow-net="_s + reach.net.join(u','),
        u"--allow-read="_s + (QStringList{ m_dir, m_scratch.path() } + reach.files).join(u',') };
    if (!reach.files.isEmpty())
        args << u"--allow-write="_s + reach.files.join(u',');
    args << runner << m_dir;
    if (m_serving == Serving::PushOnly)
        args << u"--push-only"_s;
    m_process.start(m_deno, args);
    if (!m_process.waitForStarted(10'000)) {
        *error = u"cannot start %1: %2"_s.arg(m_deno, m_process.errorString());
        return false;
    }

    // The first line says where it listens; everything after it is the functions' own output.
    QDeadlineTimer deadline(120'000);
    QByteArray line;
    while (!m_process.canReadLine()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired()) {
            *error = u"Deno did not start serving the functions of %1"_s.arg(m_dir);
            return false;
        }
        m_process.waitForReadyRead(100);
    }
    line = m_process.readLine().trimmed();
    const quint16 port = line.startsWith("listening ") ? quint16(line.mid(10).toUInt()) : 0;
    if (port == 0) {
        *error = u"Deno said %1 instead of its port"_s.arg(QString::fromUtf8(line));
        return false;
    }
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        const QByteArray out = m_process.readAllStandardOutput();
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    });
    QObject::connect(&m_process, &QProcess::finished, &m_process, [](int code, QProcess::ExitStatus) {
        std::fprintf(stderr, "localbase: the functions runtime ended (status %d)\n", code);
    });
    m_port = port;
    return true;
}

HttpResponse FunctionsRunner::forward(const HttpRequest &request, const QString &name) const
{
    const quint16 port = m_port;
    if (port == 0)
        return unavailable();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return unavailable();

    QByteArray head = request.method + " /" + QUrl::toPercentEncoding(name) + " HTTP/1.1\r\n"
        + "Host: 127.0.0.1\r\nConnection: close\r\nX-Forwarded-For: 127.0.0.1\r\n" + callerAddressHeader + ": "
        + (request.peer.isEmpty() ? QByteArray("unknown") : request.peer) + "\r\n" + runnerSecretHeader + ": " + m_secret
        + "\r\n";
    for (const char *header : forwardedHeaders) {
        const QByteArray value = request.header(header);
        if (!value.isEmpty() && !value.contains('\r') && !value.contains('\n'))
            head += QByteArray(header) + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n\r\n";
    socket.write(head);
    socket.write(request.body);

    QDeadlineTimer deadline(answerTimeoutMs);
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        answer += socket.readAll();
        if (answer.size() > maxAnswer)
            break;
    }
    answer += socket.readAll();
    if (socket.state() == QAbstractSocket::ConnectedState || answer.size() > maxAnswer) {
        std::fprintf(stderr, "localbase: function %s took too long or answered too much\n", qPrintable(name));
        return HttpResponse::json(504, R"({"error":"The function did not answer in time."})");
    }
    const auto response = parseAnswer(answer);
    return response ? *response : unavailable();
}
