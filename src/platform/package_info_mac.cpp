#include "platform/package_info.h"

#include <CoreFoundation/CoreFoundation.h>

namespace packageInfo {

QString buildNumber()
{
    static const QString number = [] {
        CFBundleRef bundle = CFBundleGetMainBundle();
        if (!bundle)
            return QString();
        // The value belongs to the bundle ("Get" rule): not released here.
        const auto value = static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleVersionKey));
        if (!value || CFGetTypeID(value) != CFStringGetTypeID())
            return QString();
        return QString::fromCFString(value);
    }();
    return number;
}

} // namespace packageInfo
