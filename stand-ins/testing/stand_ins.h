#pragma once

// Helpers for tests that run the app against the stand-ins of stand-ins/ (see its README.md).
// Link the CMake target `parlevo_standins` to use them. Test code only: these calls block.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <vector>

namespace standins {

//! The build folder of the stand-ins (install-for-test, close-windows, bin/).
inline QString buildDir()
{
    return QString::fromUtf8(PARLEVO_STANDINS_DIR);
}

//! Installs the stand-ins for a test whose home folder is `home`: claude and osascript into
//! home/.local/bin, the others into the returned folder, which the test puts first on the app's
//! PATH. An empty Messages database is made unless `chatDb` is false. Empty text on failure.
inline QString install(const QString &home, bool chatDb = true)
{
    QProcess p;
    QStringList args{ home };
    if (!chatDb)
        args << QStringLiteral("--no-chat-db");
    p.start(buildDir() + QStringLiteral("/install-for-test"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

//! Ends the Terminal "windows" and background apps that the open stand-in started for `home`.
inline void closeWindows(const QString &home)
{
    QProcess::execute(buildDir() + QStringLiteral("/close-windows"), { home });
}

//! The state folder of the stand-ins inside a test's home.
inline QString stateDir(const QString &home)
{
    return home + QStringLiteral("/.stand-ins");
}

//! Everything the Terminal "windows" of `home` have printed so far, oldest window first.
inline QByteArray windowOutput(const QString &home)
{
    QByteArray all;
    const QDir dir(stateDir(home) + QStringLiteral("/terminal"));
    for (const QString &name : dir.entryList({ QStringLiteral("window-*.log") }, QDir::Files, QDir::Name)) {
        QFile log(dir.filePath(name));
        if (log.open(QIODevice::ReadOnly))
            all += log.readAll();
    }
    return all;
}

//! Writes `json` to `path`, making its folder; false on failure.
inline bool writeJson(const QString &path, const nlohmann::ordered_json &json)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const std::string text = json.dump(2) + "\n";
    return f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

//! What claude does for the next user lines (a scenario, or {"scenarios": [...]}).
inline bool setClaudeScenario(const QString &home, const nlohmann::ordered_json &scenario)
{
    return writeJson(stateDir(home) + QStringLiteral("/claude/scenario.json"), scenario);
}

//! Makes the conversation `sessionId` known to claude, so that `--resume sessionId` continues it
//! (as a run that used this id would have left it).
inline bool addClaudeSession(const QString &home, const QString &sessionId)
{
    const QString dir = home + QStringLiteral("/.claude/projects/-stand-ins");
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + sessionId + QStringLiteral(".jsonl"));
    return f.open(QIODevice::WriteOnly | QIODevice::Append);
}

//! claude's sign-in state for `auth status` (for example {"loggedIn": true}).
inline bool setClaudeAuth(const QString &home, const nlohmann::ordered_json &state)
{
    return writeJson(stateDir(home) + QStringLiteral("/claude/auth.json"), state);
}

//! The osascript stand-in's configuration.
inline bool setOsascript(const QString &home, const nlohmann::ordered_json &config)
{
    return writeJson(stateDir(home) + QStringLiteral("/osascript.json"), config);
}

//! The people of the fake Contacts, in Contacts' order.
inline bool setContacts(const QString &home, const nlohmann::ordered_json &people)
{
    return writeJson(stateDir(home) + QStringLiteral("/contacts.json"), people);
}

//! Reads a file of JSON lines; lines that are not JSON are skipped.
inline std::vector<nlohmann::ordered_json> readJsonLines(const QString &path)
{
    std::vector<nlohmann::ordered_json> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        try {
            out.push_back(nlohmann::ordered_json::parse(line.toStdString()));
        } catch (const std::exception &) { }
    }
    return out;
}

//! The records of every claude run under `home`, oldest first: each a list of entries
//! ({"argv"...}, {"stdin": line, "at": when it was read}..., {"scenario": ...}, {"exit": code}).
inline std::vector<std::vector<nlohmann::ordered_json>> claudeRuns(const QString &home)
{
    std::vector<std::vector<nlohmann::ordered_json>> runs;
    const QDir dir(stateDir(home) + QStringLiteral("/claude/runs"));
    for (const QString &name : dir.entryList({ QStringLiteral("*.jsonl") }, QDir::Files, QDir::Name))
        runs.push_back(readJsonLines(dir.filePath(name)));
    return runs;
}

//! The Mail messages sent or saved so far, oldest first.
inline std::vector<nlohmann::ordered_json> outbox(const QString &home)
{
    std::vector<nlohmann::ordered_json> out;
    const QDir dir(stateDir(home) + QStringLiteral("/outbox"));
    for (const QString &name : dir.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out.push_back(nlohmann::ordered_json::parse(f.readAll().toStdString(), nullptr, false));
    }
    return out;
}

} // namespace standins
