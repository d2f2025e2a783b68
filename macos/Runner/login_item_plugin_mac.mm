// macOS: the login item channel. Until the login item service is built, calls are answered as not
// implemented, as on other platforms.
#include "login_item_plugin.h"

#include "channel/method_channel.h"

void LoginItemPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel)).setMethodCallHandler([](const MethodCall &, auto result) {
        result.notImplemented();
    });
}
