#pragma once

// A throwaway localbase for one test suite, started with the options the suite needs (a short token
// lifetime, no refresh-token reuse window), stopped and started again on the same data to simulate an
// outage. Test code only: it blocks where product code never may.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;

class LocalbaseProcess
{
public:
    explicit LocalbaseProcess(QStringList options = {})
        : m_options(std::move(options))
    { }
    ~LocalbaseProcess() { stop(); }

    //! Starts (or starts again on the same data and port). False when it did not come up.
    bool start()
    {
        // Started as root, localbase runs PostgreSQL as another user, who must be able to write here.
        QFile::setPermissions(m_data.path(), QFileDevice::Permissions(0x7777));
        // Every test client has the same address: attempts are not limited unless the options say so.
        QStringList args{ u"--port"_s,
            QString::number(m_port),
            u"--data"_s,
            m_data.path() + u"/db"_s,
            u"--attempts-per-minute"_s,
            u"100000"_s };
        args += m_options;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromUtf8(PARLEVO_BINARY_DIR "/localbase/localbase"), args);
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("localbase ready") && t.elapsed() < 60000 && m_process.state() == QProcess::Running) {
            m_process.waitForReadyRead(500);
            out += m_process.readAll();
        }
        for (const QByteArray &line : out.split('\n')) {
            const auto value = [&](const char *prefix) {
                return line.startsWith(prefix) ? QString::fromUtf8(line.mid(qstrlen(prefix)).trimmed()) : QString();
            };
            if (const auto v = value("API URL: "); !v.isEmpty())
                m_url = v;
            if (const auto v = value("Publishable key: "); !v.isEmpty())
                m_publishable = v;
            if (const auto v = value("service_role key: "); !v.isEmpty())
                m_serviceJwt = v;
            if (const auto v = value("Database URL: "); !v.isEmpty())
                m_databaseUrl = v;
        }
        if (!out.contains("localbase ready")) {
            qWarning().noquote() << "localbase did not start:" << out;
            return false;
        }
        m_port = QUrl(m_url).port();
        return true;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(20000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    QString url() const { return m_url; }
    QString publishableKey() const { return m_publishable; }
    QString serviceRoleJwt() const { return m_serviceJwt; }
    QString databaseUrl() const { return m_databaseUrl; }

    //! One request as the service role; the reply's status and JSON body.
    std::pair<int, nlohmann::ordered_json> admin(
        const QByteArray &verb, const QString &path, const nlohmann::ordered_json &body = nullptr)
    {
        QNetworkRequest r(QUrl(m_url + path));
        r.setRawHeader("apikey", m_serviceJwt.toUtf8());
        r.setRawHeader("Authorization", "Bearer " + m_serviceJwt.toUtf8());
        r.setRawHeader("Content-Type", "application/json");
        QNetworkAccessManager nam;
        QNetworkReply *reply =
            nam.sendCustomRequest(r, verb, body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray data = reply->readAll();
        delete reply;
        return { status, nlohmann::ordered_json::parse(data.toStdString(), nullptr, false) };
    }

    //! A magic-link token hash for `email` (the user is created when unknown).
    QString magicLinkHash(const QString &email)
    {
        nlohmann::ordered_json body = { { "type", "magiclink" }, { "email", email.toStdString() } };
        const auto [status, reply] = admin("POST", u"/auth/v1/admin/generate_link"_s, body);
        if (status != 200 || !reply.contains("hashed_token"))
            return {};
        return QString::fromStdString(reply["hashed_token"].get<std::string>());
    }

private:
    QStringList m_options;
    QTemporaryDir m_data;
    QProcess m_process;
    int m_port = 0;
    QString m_url;
    QString m_publishable;
    QString m_serviceJwt;
    QString m_databaseUrl;
};
