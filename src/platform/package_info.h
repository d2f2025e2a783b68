#pragma once

#include <QString>

// The app's own package information.
namespace packageInfo {

//! The build number: the bundle's CFBundleVersion on macOS, the build setting elsewhere. Empty when
//! there is none. Read once per process and cached.
QString buildNumber();

} // namespace packageInfo
