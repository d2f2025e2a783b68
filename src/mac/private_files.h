#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// The files the app writes for itself: the support folder is the user's alone, and every file it
// installs is written whole under a temporary name and renamed into place, so that launchd, osascript
// or Terminal never read half of one, and never one with the modes the umask would give.
namespace privateFiles {

//! Makes `path` with any missing parents, and narrows it to 0700 (a folder found wider is narrowed).
//! False when it cannot be made or narrowed.
bool makeFolder(const QString &path);

//! Writes `bytes` to a new file beside `path` with exactly `mode`, then renames it over `path`. The
//! reason when that fails (nothing is replaced then), else nothing.
std::optional<QString> write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions mode);

//! Modes for the files the app installs.
inline constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
inline constexpr QFileDevice::Permissions ownerRunnable = ownerOnly | QFileDevice::ExeOwner;
// Terminal opens a ".command" file only when it is executable; it sits in the private folder.
inline constexpr QFileDevice::Permissions runnable =
    ownerRunnable | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

} // namespace privateFiles
