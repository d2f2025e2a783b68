// macOS: the automation channel. Until the permission question is built, calls are answered as not
// implemented, as on other platforms.
#include "automation_plugin.h"

#include "channel/method_channel.h"

void AutomationPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel)).setMethodCallHandler([](const MethodCall &, auto result) {
        result.notImplemented();
    });
}
