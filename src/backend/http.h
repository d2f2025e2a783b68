#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <nlohmann/json.hpp>

class TimeoutClient;

// One finished HTTP exchange, body read to the end.
struct HttpResult {
    int status = 0; // 0: no reply (the connection failed or broke off)
    QByteArray body;
    QByteArray contentType;
    QString failure; // the transport failure's text when status is 0

    bool ok() const { return status >= 200 && status < 300; }
    bool isJson() const { return contentType.contains("json"); }
};

//! Sends one request through `client` and reads the whole reply. A transport failure (refused, reset,
//! aborted, a body that broke off) comes back as status 0 with its text, never as an exception;
//! HttpTimeout passes through when no response head came in time. `client` must outlive the call.
QCoro::Task<HttpResult> sendHttp(TimeoutClient *client, QNetworkRequest request, QByteArray verb, QByteArray body = {});

//! Parses a reply body as JSON; nothing when it is not valid JSON.
std::optional<nlohmann::ordered_json> parseJson(const QByteArray &body);

//! A short, readable sentence about a reply whose body we cannot use ("status 502").
QString unreadableReply(const HttpResult &result);
