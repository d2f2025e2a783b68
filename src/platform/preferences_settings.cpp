// The preferences store outside macOS: an INI file that the `defaults` stand-in reads too.
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
QSettings settings()
{
    return QSettings(Preferences::location(), QSettings::IniFormat);
}

// The store holds the Mac key, a credential: the file is the user's alone. It is created with that
// mode before anything is written to it (QSettings keeps an existing file's mode when it rewrites it),
// and a file left readable by others is narrowed.
void keepPrivate()
{
    const QString path = Preferences::location();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// For every write: the store's settings, its file private.
QSettings writable()
{
    keepPrivate();
    return settings();
}
} // namespace

QString Preferences::location()
{
    return QDir::homePath() + u"/.config/kestrune/parlevo.conf"_s;
}

std::optional<QString> Preferences::text(const QString &key) const
{
    const QVariant v = settings().value(key);
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

void Preferences::setText(const QString &key, const QString &value)
{
    QSettings s = writable();
    s.setValue(key, value);
    s.sync();
}

std::optional<bool> Preferences::flag(const QString &key) const
{
    const QVariant v = settings().value(key);
    if (!v.isValid())
        return std::nullopt;
    const QString t = v.toString().trimmed().toLower();
    if (t == u"true"_s || t == u"1"_s || t == u"yes"_s)
        return true;
    if (t == u"false"_s || t == u"0"_s || t == u"no"_s)
        return false;
    return std::nullopt;
}

void Preferences::setFlag(const QString &key, bool value)
{
    QSettings s = writable();
    s.setValue(key, value);
    s.sync();
}

void Preferences::remove(const QString &key)
{
    QSettings s = writable();
    s.remove(key);
    s.sync();
}
