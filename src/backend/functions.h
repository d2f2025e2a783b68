#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

class Auth;
class TimeoutClient;

// Calls of the backend's edge functions.
class Functions
{
public:
    Functions(QString functionsUrl, QString apiKey, TimeoutClient *http, Auth *auth);

    //! Calls function `name` with a JSON body (none when null) and `method` (POST, DELETE, ...). Yields
    //! the decoded reply: JSON for a JSON reply, else its text. Every failure is a FunctionError: a reply
    //! outside 2xx (its status, `details` the decoded body), and a transport failure, time-out or
    //! failed session refresh (status 0, `details` the failure's text). `http` and `auth` must outlive it.
    QCoro::Task<nlohmann::ordered_json> invoke(
        QString name, nlohmann::ordered_json body = nullptr, QByteArray method = "POST") const;

private:
    QString m_url;
    QString m_apiKey;
    QPointer<TimeoutClient> m_http;
    QPointer<Auth> m_auth;
};
