#pragma once

#include <QString>

// The app's own package information.
namespace packageInfo {

//! The build number: the bundle's CFBundleVersion on macOS, the build setting elsewhere. Empty when
//! there is none. Read once per process and cached.
QString buildNumber();

//! The identifier the bundle is built with, and the app's identifier wherever it runs outside a
//! bundle (a build folder, the tests, Linux).
inline constexpr const char fallbackIdentifier[] = "uk.co.kestrune.parlevo";

//! The app's identifier: the main bundle's CFBundleIdentifier on macOS, read once; the fallback when
//! there is none. The preferences domain and the Keychain service are named by it, as the watchdog
//! expects, which reads the identifier from the installed bundle.
QString bundleIdentifier();

} // namespace packageInfo
