/*
 * Runs a localbase child process for the life of the fixture and talks to its HTTP interface. The
 * constructor blocks while it reads the child's standard output, taking the address, keys and
 * database URL from labelled lines until the ready line arrives. Requests are built from those
 * values, so check isReady() before sending. sendAs() and signUp() both go through send(), which
 * waits in an event loop of its own.
 */
#include "localbase_fixture.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QString program()
{
    // A variable set to an empty string counts as unset, so the path built in by LOCALBASE_PROGRAM
    // is used.
    const QString chosen = qEnvironmentVariable("PARLEVO_LOCALBASE");
    return chosen.isEmpty() ? QString::fromUtf8(LOCALBASE_PROGRAM) : chosen;
}

} // namespace

QByteArray LocalbaseFixture::defaultJwtSecret()
{
    return "super-secret-jwt-token-with-at-least-32-characters-long";
}

LocalbaseFixture::LocalbaseFixture(QStringList extraArgs)
    : m_process(std::make_unique<QProcess>())
{
    // Only standard output is parsed below; the child's error output goes straight to the test's
    // own.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test killed by its time-out must not leave its backend running: localbase stops (and removes
    // its database) when the test process dies.
    m_process->setChildProcessModifier([] {
        // Runs in the child before localbase is executed, so it must be set before start(). Linux
        // sends the signal when the thread that started the child ends, so create the fixture on a
        // thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    // Every test client has the same address: attempts are not limited unless `extraArgs` says so.
    m_process->start(
        program(), QStringList{ u"--port"_s, u"0"_s, u"--attempts-per-minute"_s, u"100000"_s } + extraArgs);
    if (!m_process->waitForStarted(10000)) {
        m_error = u"localbase did not start: "_s + m_process->errorString();
        return;
    }
    QDeadlineTimer deadline(60000);
    QByteArray seen;
    // Each round drains the complete lines, then checks that the child still runs, then waits at
    // most 200 ms. Both an early exit and the deadline are therefore noticed even when nothing is
    // printed.
    while (!deadline.hasExpired()) {
        while (m_process->canReadLine()) {
            const QByteArray line = m_process->readLine().trimmed();
            seen += line + '\n';
            // Splits at the first colon followed by a space, so the colons inside a URL stay in
            // the value. For "API URL: x" the colon is at 7: the label is the first 7 characters
            // and the value starts at 9.
            const qsizetype colon = line.indexOf(": ");
            const QByteArray label = line.left(colon);
            const QByteArray value = line.mid(colon + 2);
            // Ends the reading, so values printed after this line would not be picked up.
            if (line == "localbase ready") {
                m_ready = true;
                return;
            }
            if (label == "API URL")
                m_url = QString::fromUtf8(value);
            else if (label == "Publishable key")
                m_publishableKey = value;
            else if (label == "Secret key")
                m_secretKey = value;
            else if (label == "anon key")
                m_anonJwt = value;
            else if (label == "service_role key")
                m_serviceJwt = value;
            else if (label == "Database URL")
                m_databaseUrl = QString::fromUtf8(value);
        }
        if (m_process->state() != QProcess::Running) {
            m_error = u"localbase ended before it was ready: "_s + QString::fromUtf8(seen);
            return;
        }
        m_process->waitForReadyRead(200);
    }
    m_error = u"localbase was not ready within 60 seconds"_s;
}

LocalbaseFixture::~LocalbaseFixture()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    // SIGTERM gives localbase up to 20 s to clean up; SIGKILL is the last resort, since it leaves
    // no chance to do so.
    m_process->terminate();
    if (!m_process->waitForFinished(20000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

qint64 LocalbaseFixture::processId() const
{
    return m_process->processId();
}

json LocalbaseFixture::Reply::json() const
{
    // With exceptions turned off, a parse failure yields a discarded value, which is turned into
    // null here. An empty body takes that path too.
    auto parsed = nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

LocalbaseFixture::Reply LocalbaseFixture::send(
    const QByteArray &method, const QString &path, const QByteArray &body, const Headers &headers) const
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(m_url + path));
    request.setRawHeader("apikey", m_publishableKey);
    request.setRawHeader("Content-Type", "application/json");
    // Setting a raw header again replaces its value, so these must come after the defaults, and
    // the last of two equal names wins.
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context, so the timer cannot fire into it once this function has
    // returned.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    Reply result;
    if (!reply->isFinished()) {
        reply->abort();
        delete reply;
        return result;
    }
    // When the connection failed there is no status attribute and toInt() gives 0; an HTTP error
    // such as 404 still comes back with its status and body.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        result.headers.insert(name.toLower(), value);
    // The reply goes before the local manager, which is its parent and would otherwise delete it.
    delete reply;
    return result;
}

LocalbaseFixture::Reply LocalbaseFixture::sendAs(const QByteArray &token,
    const QByteArray &method,
    const QString &path,
    const QByteArray &body,
    const Headers &headers) const
{
    Headers all{ { "Authorization", "Bearer " + token } };
    // Appended after the token, so an Authorization header from the caller replaces the one made
    // here.
    all += headers;
    return send(method, path, body, all);
}

json LocalbaseFixture::signUp(const QString &email, const QString &password) const
{
    const json body{ { "email", email.toStdString() }, { "password", password.toStdString() } };
    const Reply reply = send("POST", u"/auth/v1/signup"_s, QByteArray::fromStdString(body.dump()));
    if (reply.status != 200)
        throw std::runtime_error(
            "sign-up failed with status " + std::to_string(reply.status) + ": " + reply.body.toStdString());
    return reply.json();
}
