// The login item channel's handler, the same on every platform; the platform files provide the state
// of the item and the two changes.
#include "login_item_plugin.h"

#include "channel/method_channel.h"

using namespace Qt::StringLiterals;

void LoginItemPlugin::registerWith(Messenger *messenger)
{
    MethodChannel(messenger, QString::fromLatin1(channel))
        .setMethodCallHandler([](const MethodCall &call, MethodChannel::Result result) {
            if (call.method == u"status"_s) {
                result.success(state() == State::Enabled);
            } else if (call.method == u"enable"_s) {
                if (state() != State::Enabled) {
                    if (const std::optional<QString> failure = registerItem()) {
                        result.error(u"login_item"_s, *failure, QCborValue(nullptr));
                        return;
                    }
                }
                // Still false when the user must first approve the item.
                result.success(state() == State::Enabled);
            } else if (call.method == u"disable"_s) {
                if (state() == State::Enabled) {
                    if (const std::optional<QString> failure = unregisterItem()) {
                        result.error(u"login_item"_s, *failure, QCborValue(nullptr));
                        return;
                    }
                }
                result.success(false);
            } else {
                result.notImplemented();
            }
        });
}
