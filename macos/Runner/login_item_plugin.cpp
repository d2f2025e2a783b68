// Outside macOS there is no login item yet: every call is answered as not implemented.
#include "login_item_plugin.h"

#include "channel/method_channel.h"

void LoginItemPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel)).setMethodCallHandler([](const MethodCall &, auto result) {
        result.notImplemented();
    });
}
