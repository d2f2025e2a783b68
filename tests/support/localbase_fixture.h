#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <nlohmann/json.hpp>

// A private localbase for one test suite: started on a free port with its own throwaway database,
// stopped (and its database removed) when the fixture goes.
//
//     LocalbaseFixture backend;
//     QVERIFY2(backend.isReady(), qPrintable(backend.error()));
//     const auto session = backend.signUp(u"a@example.com"_s, u"password1"_s);
//
// The program is the `localbase` built with the tests; PARLEVO_LOCALBASE names another.
class LocalbaseFixture
{
public:
    //! Starts localbase with `--port 0` and `extraArgs`, and waits (at most 60 s) for its ready line.
    explicit LocalbaseFixture(QStringList extraArgs = {});
    //! Stops it with SIGTERM and waits for it to remove its database.
    ~LocalbaseFixture();
    LocalbaseFixture(const LocalbaseFixture &) = delete;
    LocalbaseFixture &operator=(const LocalbaseFixture &) = delete;

    bool isReady() const { return m_ready; }
    QString error() const { return m_error; } // why it is not ready

    QString url() const { return m_url; } // http://127.0.0.1:<port>
    QByteArray publishableKey() const { return m_publishableKey; }
    QByteArray secretKey() const { return m_secretKey; }
    QByteArray anonJwt() const { return m_anonJwt; }
    QByteArray serviceRoleJwt() const { return m_serviceJwt; }
    QString databaseUrl() const { return m_databaseUrl; }
    //! The JWT secret localbase runs with unless `--jwt-secret` was passed: for tests that forge tokens.
    static QByteArray defaultJwtSecret();
    qint64 processId() const;

    struct Reply {
        int status = 0; // 0: no answer (connection failed or timed out)
        QByteArray body;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        //! The body as JSON; null when it is not JSON.
        nlohmann::ordered_json json() const;
    };
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    //! One HTTP request to `url() + path`, waited for (at most 30 s). `apikey` defaults to the
    //! publishable key and `Content-Type` to JSON; `headers` adds to or replaces them.
    Reply send(
        const QByteArray &method, const QString &path, const QByteArray &body = {}, const Headers &headers = {}) const;
    //! The same with `Authorization: Bearer <token>`.
    Reply sendAs(const QByteArray &token,
        const QByteArray &method,
        const QString &path,
        const QByteArray &body = {},
        const Headers &headers = {}) const;

    //! Creates a user and returns the session (access_token, refresh_token, user.id, ...). Throws
    //! std::runtime_error when localbase refuses.
    nlohmann::ordered_json signUp(const QString &email, const QString &password) const;

private:
    std::unique_ptr<QProcess> m_process;
    bool m_ready = false;
    QString m_error;
    QString m_url;
    QByteArray m_publishableKey;
    QByteArray m_secretKey;
    QByteArray m_anonJwt;
    QByteArray m_serviceJwt;
    QString m_databaseUrl;
};
