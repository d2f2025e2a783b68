#pragma once

#include "http.h"

#include <QByteArray>
#include <QString>

// The phone's web app, served from a folder of built files (`--web-dir`) at every path that is not
// one of the API's, so that one build serves any backend:
//
// - `/config.json` is localbase's own: {"url": the API URL, "publishableKey": the publishable key}.
// - A file of the folder is served with its content type; where a `.br` or `.gz` file lies beside it
//   and the client accepts that encoding, the smaller form goes instead (`Vary: Accept-Encoding`).
// - Files under `assets/` carry a hash of their content in their names and are cached for good; every
//   other answer (the page, `sw.js`, the manifest, `config.json`) is fetched again each time.
// - A path that names a file (it has an extension, or it lies under `/assets/`) and finds none is
//   404; any other path is the app's own route and gets `index.html`.
// - No path leaves the folder: `.` and `..` segments, hidden names and symbolic links that lead
//   outside are refused as missing.
//
// Every answer carries a Content-Security-Policy that allows scripts, styles and connections only
// from the page's own origin and the API's (its http:/ws: forms here; a deployment over HTTPS names
// its https:/wss: forms), no inline script, and no framing; with `nosniff` and `no-referrer`.
class WebFiles
{
public:
    //! Serves `dir`; it need not exist yet (a page built later is served without a restart).
    explicit WebFiles(QString dir);

    //! Whether `path` belongs to the web app rather than to the API (/auth, /rest, /realtime,
    //! /functions, /storage).
    static bool isAppPath(const QString &path);

    //! Answers a GET or HEAD of `request.path`. `apiUrl` and `publishableKey` go into config.json and
    //! the policy. Safe to call from several threads at once.
    HttpResponse serve(const HttpRequest &request,
        const QString &apiUrl,
        const QByteArray &publishableKey,
        const QByteArray &vapidPublicKey = {}) const;

    //! The Content-Security-Policy for a page whose backend is at `apiUrl`.
    static QByteArray contentSecurityPolicy(const QString &apiUrl);

    // Files larger than this are not served (the built app's largest file is a fraction of it).
    static constexpr qint64 maxFileSize = 32 * 1024 * 1024;

private:
    QString m_dir;
};
