// Outside macOS the question has no answer yet: every call is answered as not implemented.
#include "automation_plugin.h"

#include "channel/method_channel.h"

void AutomationPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel)).setMethodCallHandler([](const MethodCall &, auto result) {
        result.notImplemented();
    });
}
