#include "build_settings.h"
#include "platform/package_info.h"

namespace packageInfo {

QString buildNumber()
{
    // Without an application bundle the number is the build setting that the bundle's
    // CFBundleVersion is made from on macOS.
    return QString::fromUtf8(build::buildNumber).trimmed();
}

QString bundleIdentifier()
{
    return QString::fromLatin1(fallbackIdentifier);
}

} // namespace packageInfo
