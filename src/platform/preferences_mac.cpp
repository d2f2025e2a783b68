// The preferences store on macOS: CFPreferences in the app's domain, keys filed exactly as named
// (QSettings would file "a.b" as "a·b", which `defaults read` would not find).
#include "platform/package_info.h"
#include "platform/preferences.h"

#include <QDir>

#include <CoreFoundation/CoreFoundation.h>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

struct CFRef {
    CFTypeRef ref = nullptr;
    explicit CFRef(CFTypeRef r)
        : ref(r)
    { }
    ~CFRef()
    {
        if (ref)
            CFRelease(ref);
    }
    CFRef(const CFRef &) = delete;
    CFRef &operator=(const CFRef &) = delete;
};

static_assert(std::string_view(Preferences::domain) == std::string_view(packageInfo::fallbackIdentifier));

// Values an earlier version filed under the fixed domain move to `to`, once: each key the new domain
// lacks is copied, then the old domain is emptied, so a later start finds nothing to move.
void moveFromFixedDomain(CFStringRef to)
{
    const CFStringRef from = CFSTR("uk.co.kestrune.parlevo");
    if (CFStringCompare(from, to, 0) == kCFCompareEqualTo)
        return;
    const CFRef keys(CFPreferencesCopyKeyList(from, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    if (!keys.ref || CFArrayGetCount(static_cast<CFArrayRef>(keys.ref)) == 0)
        return;
    const auto list = static_cast<CFArrayRef>(keys.ref);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
        const CFRef present(CFPreferencesCopyAppValue(key, to));
        if (present.ref)
            continue; // the bundle's own domain already holds a newer value
        const CFRef value(CFPreferencesCopyAppValue(key, from));
        if (value.ref)
            CFPreferencesSetAppValue(key, value.ref, to);
    }
    if (!CFPreferencesAppSynchronize(to))
        return; // not written: the old values stay where they are, for the next start
    CFPreferencesSetMultiple(nullptr, list, from, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    CFPreferencesSynchronize(from, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

// The bundle's identifier as a CFString, made (and the old values moved) once per process.
CFStringRef appDomain()
{
    static const CFStringRef domain = [] {
        const CFStringRef d = packageInfo::bundleIdentifier().toCFString(); // kept for the process
        moveFromFixedDomain(d);
        return d;
    }();
    return domain;
}

CFRef cfString(const QString &s)
{
    return CFRef(s.toCFString());
}

CFRef copyValue(const QString &key)
{
    const CFRef k = cfString(key);
    return CFRef(CFPreferencesCopyAppValue(static_cast<CFStringRef>(k.ref), appDomain()));
}

void setValue(const QString &key, CFPropertyListRef value)
{
    const CFRef k = cfString(key);
    CFPreferencesSetAppValue(static_cast<CFStringRef>(k.ref), value, appDomain());
    CFPreferencesAppSynchronize(appDomain());
}

} // namespace

QString Preferences::location()
{
    return QDir::homePath() + u"/Library/Preferences/"_s + packageInfo::bundleIdentifier() + u".plist"_s;
}

std::optional<QString> Preferences::text(const QString &key) const
{
    const CFRef v = copyValue(key);
    if (!v.ref || CFGetTypeID(v.ref) != CFStringGetTypeID())
        return std::nullopt;
    return QString::fromCFString(static_cast<CFStringRef>(v.ref));
}

void Preferences::setText(const QString &key, const QString &value)
{
    const CFRef v = cfString(value);
    setValue(key, v.ref);
}

std::optional<bool> Preferences::flag(const QString &key) const
{
    const CFRef v = copyValue(key);
    if (!v.ref)
        return std::nullopt;
    if (CFGetTypeID(v.ref) == CFBooleanGetTypeID())
        return CFBooleanGetValue(static_cast<CFBooleanRef>(v.ref));
    if (CFGetTypeID(v.ref) == CFNumberGetTypeID()) {
        int n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v.ref), kCFNumberIntType, &n);
        return n != 0;
    }
    if (CFGetTypeID(v.ref) == CFStringGetTypeID()) {
        const QString t = QString::fromCFString(static_cast<CFStringRef>(v.ref)).trimmed().toLower();
        if (t == u"true"_s || t == u"1"_s || t == u"yes"_s)
            return true;
        if (t == u"false"_s || t == u"0"_s || t == u"no"_s)
            return false;
    }
    return std::nullopt;
}

void Preferences::setFlag(const QString &key, bool value)
{
    setValue(key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

void Preferences::remove(const QString &key)
{
    setValue(key, nullptr);
}
