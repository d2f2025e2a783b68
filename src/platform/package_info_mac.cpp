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

QString bundleIdentifier()
{
    static const QString identifier = [] {
        CFBundleRef bundle = CFBundleGetMainBundle();
        // Both belong to the bundle ("Get" rule): not released here.
        const CFStringRef value = bundle ? CFBundleGetIdentifier(bundle) : nullptr;
        const QString text = value ? QString::fromCFString(value) : QString();
        return text.isEmpty() ? QString::fromLatin1(fallbackIdentifier) : text;
    }();
    return identifier;
}

} // namespace packageInfo
