#pragma once

#include <QByteArray>
#include <QString>

// The VAPID pair that signs localbase's Web Push requests: the public key goes to the web app (in
// config.json), both to the functions that deliver (as a hosted project's function secrets).
struct VapidKeys {
    QByteArray publicKey; // the P-256 point, uncompressed, base64url without padding
    QByteArray privateKey; // the 32-byte scalar, base64url without padding
    QString subject; // a mailto: or https: address the push services may write to
};

//! The pair kept in `folder`/vapid.json (mode 0600), made there at the first start; without a folder
//! (a throwaway database) a pair of this run alone. Empty keys, with `error` set, when it cannot be
//! read or written.
VapidKeys vapidKeys(const QString &folder, const QString &subject, QString *error);
