// The preferences store outside macOS: an INI file that the `defaults` stand-in reads too.
#include "platform/preferences.h"

#include <QDir>
#include <QSettings>

using namespace Qt::StringLiterals;

namespace {
QSettings settings()
{
    return QSettings(Preferences::location(), QSettings::IniFormat);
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
    QSettings s = settings();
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
    QSettings s = settings();
    s.setValue(key, value);
    s.sync();
}

void Preferences::remove(const QString &key)
{
    QSettings s = settings();
    s.remove(key);
    s.sync();
}
