// Outside macOS: the login item is an XDG autostart entry, `parlevo.desktop` in the user's autostart
// folder, which is what a Linux desktop starts at login. An entry the user switched off in the
// desktop's start-up settings (X-GNOME-Autostart-enabled=false) is this platform's "waiting for
// approval": registering keeps the user's choice. An entry marked Hidden counts as no entry.
#include "login_item_plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace {

QString autostartFile()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + u"/.config"_s;
    return config + u"/autostart/parlevo.desktop"_s;
}

// The value of `key` in the entry's [Desktop Entry] group, or nothing.
std::optional<QString> entryValue(const QByteArray &text, const QByteArray &key)
{
    bool inEntry = false;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inEntry || equals < 0 || line.left(equals).trimmed() != key)
            continue;
        return QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return std::nullopt;
}

// One argument of an Exec line: quoted, with the characters the desktop entry format reserves
// escaped, then the string escapes of the file format itself.
QString execArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u"\\"_s, u"\\\\"_s);
    quoted.replace(u"%"_s, u"%%"_s);
    return u'"' + quoted + u'"';
}

QString failure(const QString &what, const QString &reason)
{
    return u"%1 (%2)."_s.arg(what, reason);
}

} // namespace

LoginItemPlugin::State LoginItemPlugin::state()
{
    QFile file(autostartFile());
    if (!file.open(QIODevice::ReadOnly))
        return State::NotRegistered;
    const QByteArray text = file.readAll();
    if (entryValue(text, "Hidden").value_or(QString()) == u"true"_s)
        return State::NotRegistered;
    if (entryValue(text, "X-GNOME-Autostart-enabled").value_or(QString()) == u"false"_s)
        return State::RequiresApproval;
    return State::Enabled;
}

std::optional<QString> LoginItemPlugin::registerItem()
{
    // The user's own switch stays as it is.
    if (state() == State::RequiresApproval)
        return std::nullopt;
    const QString path = autostartFile();
    const QString what = u"Parlevo could not be added to the programs that start at login"_s;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return failure(what, u"cannot make the folder %1"_s.arg(QFileInfo(path).absolutePath()));
    const QString entry =
        u"[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Parlevo\n"
        "Comment=Dictate to Claude Code on this computer from your phone\n"
        "Exec=%1\n"
        "Icon=parlevo\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n"_s.arg(execArgument(QCoreApplication::applicationFilePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failure(what, file.errorString());
    file.write(entry.toUtf8());
    if (!file.commit())
        return failure(what, file.errorString());
    return std::nullopt;
}

std::optional<QString> LoginItemPlugin::unregisterItem()
{
    QFile file(autostartFile());
    if (!file.remove())
        return failure(u"Parlevo could not be removed from the programs that start at login"_s, file.errorString());
    return std::nullopt;
}
