/*
 * Supplies a P-256 key pair as base64url text, either read back from vapid.json or generated
 * through OpenSSL. Both sources pass the same length check. With a folder, a newly made pair is
 * returned only once it is committed to disk, so the next call there finds the same one. The
 * subject is not stored but set from the argument.
 */
#include "vapid.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A new P-256 pair from OpenSSL; empty keys when it fails.
VapidKeys makePair()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key)
        return {};
    unsigned char point[65];
    size_t pointSize = 0;
    // The point must be 65 bytes: the 0x04 mark of the uncompressed form, then 32 bytes each for X
    // and Y.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointSize) != 1
        || pointSize != 65 || point[0] != 0x04)
        return {};
    BIGNUM *scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1)
        return {};
    unsigned char secret[32];
    // Pads with leading zeros, since a scalar that fits in 31 bytes would otherwise encode to 42
    // characters and fail wellFormed().
    const bool padded = BN_bn2binpad(scalar, secret, sizeof secret) == sizeof secret;
    BN_clear_free(scalar);
    if (!padded)
        return {};
    VapidKeys keys;
    keys.publicKey = base64Url(QByteArray(reinterpret_cast<const char *>(point), 65));
    keys.privateKey = base64Url(QByteArray(reinterpret_cast<const char *>(secret), 32));
    OPENSSL_cleanse(secret, sizeof secret);
    return keys;
}

// Checks lengths only: 65 bytes are 520 bits, so 87 characters of 6 bits, and 32 bytes are 256
// bits, so 43. Empty keys fail too.
bool wellFormed(const VapidKeys &keys)
{
    return keys.publicKey.size() == 87 && keys.privateKey.size() == 43;
}

} // namespace

VapidKeys vapidKeys(const QString &folder, const QString &subject, QString *error)
{
    if (folder.isEmpty()) {
        VapidKeys keys = makePair();
        keys.subject = subject;
        if (!wellFormed(keys))
            *error = u"no VAPID pair could be made"_s;
        return keys;
    }
    const QString path = QDir(folder).filePath(u"vapid.json"_s);
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = u"cannot read %1"_s.arg(path);
            return {};
        }
        // Parsing without exceptions turns broken JSON into a value that is not an object, so the
        // keys stay empty and the length check reports it.
        const auto stored = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        VapidKeys keys;
        if (stored.is_object() && stored.value("publicKey", nlohmann::json()).is_string()
            && stored.value("privateKey", nlohmann::json()).is_string()) {
            keys.publicKey = QByteArray::fromStdString(stored["publicKey"].get<std::string>());
            keys.privateKey = QByteArray::fromStdString(stored["privateKey"].get<std::string>());
        }
        keys.subject = subject;
        // An existing file with unusable contents is left as it is, not replaced by a new pair.
        if (!wellFormed(keys)) {
            *error = u"%1 does not hold a VAPID pair"_s.arg(path);
            return {};
        }
        return keys;
    }
    VapidKeys keys = makePair();
    keys.subject = subject;
    if (!wellFormed(keys)) {
        *error = u"no VAPID pair could be made"_s;
        return {};
    }
    // Written whole under a temporary name, readable by this user alone from the start.
    QSaveFile out(path);
    const nlohmann::json stored{ { "publicKey", keys.publicKey.toStdString() },
        { "privateKey", keys.privateKey.toStdString() } };
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || out.write(QByteArray::fromStdString(stored.dump()) + '\n') < 0 || !out.commit()) {
        *error = u"cannot write %1"_s.arg(path);
        return {};
    }
    return keys;
}
