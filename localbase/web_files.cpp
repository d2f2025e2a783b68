/*
 * Turns a GET or HEAD path into a response: the generated config.json, a file of the folder, or
 * index.html for the app's own routes. Path segments are screened first, then Folder resolves
 * links and confirms that the result is still inside. The requested name decides type and caching,
 * while a compressed sibling may supply the bytes. The folder is looked up anew on each request,
 * and the object holds no state but its path.
 */
#include "web_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;

namespace {

constexpr auto cachedForGood = "public, max-age=31536000, immutable";
constexpr auto neverCached = "no-store";

struct ContentType {
    const char *extension;
    const char *type;
    bool compressible;
};

constexpr ContentType contentTypes[] = {
    { "html", "text/html; charset=utf-8", true },
    { "js", "text/javascript; charset=utf-8", true },
    { "mjs", "text/javascript; charset=utf-8", true },
    { "css", "text/css; charset=utf-8", true },
    { "json", "application/json; charset=utf-8", true },
    { "map", "application/json; charset=utf-8", true },
    { "webmanifest", "application/manifest+json; charset=utf-8", true },
    { "svg", "image/svg+xml", true },
    { "txt", "text/plain; charset=utf-8", true },
    { "xml", "application/xml", true },
    { "png", "image/png", false },
    { "jpg", "image/jpeg", false },
    { "jpeg", "image/jpeg", false },
    { "gif", "image/gif", false },
    { "webp", "image/webp", false },
    { "avif", "image/avif", false },
    { "ico", "image/x-icon", false },
    { "woff", "font/woff", false },
    { "woff2", "font/woff2", false },
    { "wasm", "application/wasm", false },
};

// Goes by the last extension in any letter case, so "app.min.JS" is JavaScript. A name without a
// dot or with an unlisted extension gives null, which serve() sends as application/octet-stream.
const ContentType *contentTypeOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return nullptr;
    const QString extension = name.mid(dot + 1).toLower();
    for (const ContentType &type : contentTypes)
        if (extension == QLatin1StringView(type.extension))
            return &type;
    return nullptr;
}

// How much the client wants `coding` by its Accept-Encoding header: 0 when not at all.
double acceptance(const QByteArray &header, const QByteArrayView coding)
{
    // The weight of "*" counts only if the coding is not named itself. With "gzip;q=0.5, *;q=0.1",
    // gzip gets 0.5 and br 0.1; with "br;q=0, *", br stays refused. A missing header leaves 0.
    double star = 0;
    for (const QByteArray &item : header.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray name = parts.value(0).trimmed().toLower();
        double q = 1;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q=")) {
                bool ok = false;
                q = parameter.mid(2).toDouble(&ok);
                // An unreadable weight counts as a refusal, so the client gets the plain file.
                if (!ok)
                    q = 0;
            }
        }
        if (name == coding)
            return q;
        if (name == "*")
            star = q;
    }
    return star;
}

// A segment that may name something in the folder: not `.` or `..`, not hidden, nothing a file name
// on this system would read differently.
bool plainSegment(const QString &segment)
{
    if (segment.startsWith(u'.') || segment.contains(u'\\'))
        return false;
    for (const QChar c : segment)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

HttpResponse withPageHeaders(HttpResponse response, const QString &apiUrl)
{
    return response.with("Content-Security-Policy", WebFiles::contentSecurityPolicy(apiUrl))
        .with("X-Content-Type-Options", "nosniff")
        .with("Referrer-Policy", "no-referrer");
}

HttpResponse notFound(const QString &apiUrl, const QByteArray &text = "Not found")
{
    HttpResponse response{ 404, {}, text + '\n' };
    response.with("Content-Type", "text/plain; charset=utf-8").with("Cache-Control", neverCached);
    return withPageHeaders(std::move(response), apiUrl);
}

// The folder's files, as the requests name them.
class Folder
{
public:
    // canonicalPath() is empty for a folder that does not exist, which is what exists() tests.
    explicit Folder(const QString &dir)
        : m_root(QDir(dir).canonicalPath())
    { }

    bool exists() const { return !m_root.isEmpty(); }

    // The file that `relative` names, with every link followed, when it is a regular file inside the
    // folder; empty otherwise.
    QString file(const QString &relative) const
    {
        if (m_root.isEmpty())
            return {};
        const QString path = QFileInfo(m_root + u'/' + relative).canonicalFilePath();
        // The closing slash keeps out siblings that share a prefix: with the root "/srv/web",
        // "/srv/web-old/a.js" must not pass. A root of "/" already ends in one.
        const QString inside = m_root.endsWith(u'/') ? m_root : m_root + u'/';
        if (path.isEmpty() || !path.startsWith(inside) || !QFileInfo(path).isFile())
            return {};
        return path;
    }

private:
    QString m_root;
};

// The size is checked before anything is read, so an oversized file is never loaded into memory.
// `ok` must not be null; it tells a failure from an empty file.
QByteArray readFile(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly) && file.size() <= WebFiles::maxFileSize;
    return *ok ? file.readAll() : QByteArray();
}

} // namespace

WebFiles::WebFiles(QString dir)
    : m_dir(std::move(dir))
{ }

bool WebFiles::isAppPath(const QString &path)
{
    // Matches whole segments: "/rest" and "/rest/v1" belong to the API, but "/restaurant" is the
    // app's.
    for (const auto &api : { u"/auth"_s, u"/rest"_s, u"/realtime"_s, u"/functions"_s, u"/storage"_s })
        if (path == api || path.startsWith(api + u'/'))
            return false;
    return true;
}

QByteArray WebFiles::contentSecurityPolicy(const QString &apiUrl)
{
    const QUrl api(apiUrl);
    QByteArray backend;
    if (api.isValid() && !api.host().isEmpty()) {
        const QString secure = api.scheme() == u"https"_s ? u"wss"_s : u"ws"_s;
        const QString port = api.port() < 0 ? QString() : u":"_s + QString::number(api.port());
        const QString host = api.host(QUrl::FullyEncoded);
        backend = (u" "_s + api.scheme() + u"://"_s + host + port + u" "_s + secure + u"://"_s + host + port).toUtf8();
    }
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
           "connect-src 'self'"
        + backend
        + "; manifest-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
          "frame-ancestors 'none'";
}

HttpResponse WebFiles::serve(const HttpRequest &request,
    const QString &apiUrl,
    const QByteArray &publishableKey,
    const QByteArray &vapidPublicKey) const
{
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) {
        HttpResponse refused{ 405, {}, "Method not allowed\n" };
        refused.with("Content-Type", "text/plain; charset=utf-8").with("Allow", "GET, HEAD");
        return withPageHeaders(std::move(refused), apiUrl);
    }
    const auto answer = [&](HttpResponse response) {
        if (head)
            response.body.clear();
        return withPageHeaders(std::move(response), apiUrl);
    };

    // Answered before the folder is consulted, so it works without a built app and takes
    // precedence over a config.json lying there.
    if (request.path == u"/config.json"_s) {
        nlohmann::ordered_json config{ { "url", apiUrl.toStdString() },
            { "publishableKey", publishableKey.toStdString() } };
        // The key the web app subscribes browsers to Web Push with; a new one makes it subscribe again.
        if (!vapidPublicKey.isEmpty())
            config["vapidPublicKey"] = vapidPublicKey.toStdString();
        HttpResponse response = HttpResponse::json(200, QByteArray::fromStdString(config.dump()));
        return answer(response.with("Cache-Control", neverCached));
    }

    // Empty parts are dropped: "/" gives no segments, and "/a//b" is looked up as "a/b".
    const QStringList segments = request.path.split(u'/', Qt::SkipEmptyParts);
    for (const QString &segment : segments)
        if (!plainSegment(segment))
            return notFound(apiUrl);
    const Folder folder(m_dir);
    if (!folder.exists())
        return notFound(apiUrl, "The web app is not built.");

    QString relative = segments.join(u'/');
    const bool hashed = segments.value(0) == u"assets"_s;
    // A directory is not a regular file, so its path comes back empty here, just like a missing
    // one.
    QString path = relative.isEmpty() ? QString() : folder.file(relative);
    // For example, a missing "/logo.png" or "/assets/x" is a 404, while "/jobs/12" gets the page.
    if (path.isEmpty()) {
        // A file that is missing is missing; every other path is one of the app's own pages.
        const bool namesFile = hashed || segments.value(segments.size() - 1).contains(u'.');
        if (namesFile && !relative.isEmpty())
            return notFound(apiUrl);
        // `relative` changes along with `path`, so that the content type and the compressed
        // siblings below are those of index.html.
        relative = u"index.html"_s;
        path = folder.file(relative);
        if (path.isEmpty())
            return notFound(apiUrl, "The web app is not built.");
    }

    // Uses the uncompressed name: "app.js.br" is still sent as JavaScript, with the compression
    // told in Content-Encoding.
    const ContentType *type = contentTypeOf(relative);
    HttpResponse response;
    response.with("Content-Type", type ? type->type : "application/octet-stream");
    if (type && type->compressible) {
        // The smaller form the client takes, when the build made one.
        const QByteArray accepted = request.header("accept-encoding");
        // The order here is the preference: br wins whenever its weight is above 0, even if gzip's
        // is higher.
        for (const auto &[coding, suffix] : { std::pair{ "br", ".br" }, std::pair{ "gzip", ".gz" } }) {
            if (acceptance(accepted, coding) <= 0)
                continue;
            // The sibling goes through the same lookup, so a link leading outside the folder is
            // passed over.
            if (const QString compressed = folder.file(relative + QLatin1StringView(suffix)); !compressed.isEmpty()) {
                path = compressed;
                response.with("Content-Encoding", coding);
                break;
            }
        }
        // Set even when the plain file goes out, because a cache must not reuse that answer for a
        // client with another Accept-Encoding.
        response.with("Vary", "Accept-Encoding");
    }
    bool ok = false;
    response.body = readFile(path, &ok);
    if (!ok)
        return notFound(apiUrl);
    // A missing file under assets/ has already returned 404, so the index.html fallback never gets
    // the long lifetime.
    response.with("Cache-Control", hashed ? cachedForGood : neverCached);
    // A HEAD request has read the file too, so it gets the same status and headers as GET before
    // the body is dropped.
    return answer(response);
}
