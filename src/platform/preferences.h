#pragma once

#include <QString>

#include <optional>

// The app's persistent key-value store (its user defaults). Keys are dotted ("parlevo.mac.key") and
// filed exactly as named, so the keep-open watchdog's `defaults read` finds them: CFPreferences in the
// app's domain on macOS, an INI file at $HOME/.config/kestrune/parlevo.conf elsewhere.
//
// The domain is the bundle's identifier (packageInfo::bundleIdentifier()), which is where the watchdog
// looks. On macOS, values an earlier version left under the fixed domain `domain` move to the bundle's
// own domain the first time the store is used, unless that domain already holds the key.
class Preferences
{
public:
    //! The domain outside a bundle, and the one values are moved from.
    static constexpr const char domain[] = "uk.co.kestrune.parlevo";

    std::optional<QString> text(const QString &key) const;
    void setText(const QString &key, const QString &value);
    // A value stored as a boolean; text values "true"/"false" (and 1/0) are read as booleans too.
    std::optional<bool> flag(const QString &key) const;
    void setFlag(const QString &key, bool value);
    void remove(const QString &key);

    // Where the store lives on this platform (a file outside macOS; the domain's plist on macOS).
    static QString location();
};
