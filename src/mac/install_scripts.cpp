// The scripts MacSystem installs into the support folder, and the runner's version.
#include "core/errors.h"
#include "mac/system.h"
#include "mac/system_process.h"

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

// Replaces whatever is there; no comparison with the old contents.
void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw UserError(u"Could not write "_s + path + u": "_s + file.errorString());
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
    makeFolder(toolsDir());
    makeFolder(sandboxDir());

    const QString findContact = toolsDir() + u"/find_contact"_s;
    writeText(findContact, resourceText(u"find_contact.zsh"_s));
    const QStringList findContactMode{ u"755"_s, findContact };
    co_await runUnchecked(u"chmod"_s, findContactMode);

    const QString mailSearch = toolsDir() + u"/mail_search"_s;
    writeText(mailSearch, resourceText(u"mail_search.zsh"_s));
    const QStringList mailSearchMode{ u"755"_s, mailSearch };
    co_await runUnchecked(u"chmod"_s, mailSearchMode);

    writeText(mailScript(), resourceText(u"mail.applescript"_s));
    writeText(messagesScript(), resourceText(u"messages.applescript"_s));

    QString runner = runnerTemplate();
    const QString placeholder = u"@VERSION@"_s;
    const qsizetype at = runner.indexOf(placeholder);
    if (at >= 0)
        runner.replace(at, placeholder.size(), terminalWindowVersion());
    writeText(runnerScript(), runner);
    const QStringList runnerMode{ u"755"_s, runnerScript() };
    co_await runUnchecked(u"chmod"_s, runnerMode);
}
