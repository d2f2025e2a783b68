// The scripts MacSystem installs into the support folder, and the runner's version.
#include "core/errors.h"
#include "mac/private_files.h"
#include "mac/system.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

QString resourceText(const QString &name)
{
    QFile file(u":/scripts/"_s + name);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(u"The app's script "_s + name + u" is missing from this build"_s);
    return QString::fromUtf8(file.readAll());
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw UserError(u"Could not make the folder "_s + path);
}

// Replaces whatever is there, whole, with exactly `mode`; no comparison with the old contents.
void writeText(const QString &path, const QString &text, QFileDevice::Permissions mode)
{
    if (const auto error = privateFiles::write(path, text.toUtf8(), mode))
        throw UserError(u"Could not write "_s + path + u": "_s + *error);
}

} // namespace

QString MacSystem::runnerTemplate()
{
    static const QString text = resourceText(u"runner.zsh"_s);
    return text;
}

QString MacSystem::terminalWindowVersion()
{
    static const QString version = [] {
        quint32 hash = 2166136261u;
        for (const QChar unit : runnerTemplate()) {
            hash ^= unit.unicode();
            hash *= 16777619u;
        }
        return QString::number(hash, 16);
    }();
    return version;
}

QCoro::Task<> MacSystem::installScripts()
{
    // Everything below is the user's alone: launchd and osascript run these files as this user, so
    // no other account may change them. A support folder found wider (an older version, a umask of
    // 002) is narrowed here, at every start of the worker.
    if (!privateFiles::makeFolder(supportDir()))
        throw UserError(u"Could not make the folder "_s + supportDir());
    makeFolder(toolsDir());
    makeFolder(sandboxDir());

    writeText(toolsDir() + u"/find_contact"_s, resourceText(u"find_contact.zsh"_s), privateFiles::runnable);
    writeText(toolsDir() + u"/mail_search"_s, resourceText(u"mail_search.zsh"_s), privateFiles::runnable);
    writeText(mailScript(), resourceText(u"mail.applescript"_s), privateFiles::ownerOnly);
    writeText(messagesScript(), resourceText(u"messages.applescript"_s), privateFiles::ownerOnly);

    QString runner = runnerTemplate();
    const QString placeholder = u"@VERSION@"_s;
    const qsizetype at = runner.indexOf(placeholder);
    if (at >= 0)
        runner.replace(at, placeholder.size(), terminalWindowVersion());
    // Terminal needs the 755 of a ".command" file; the folder around it keeps others out.
    writeText(runnerScript(), runner, privateFiles::runnable);
    co_return;
}
