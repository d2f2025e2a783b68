#pragma once

#include "channel/host_channels.h"

#include <QString>

#include <optional>

class Messenger;

// The channel "uk.co.kestrune.parlevo/login_item": whether the app opens at login, and switching it.
//
// Methods "status", "enable" and "disable" (arguments ignored) answer a bool: true exactly when the
// item is enabled after the call. Enabling an item that waits for the user's approval succeeds and
// answers false; disabling leaves such an item in place. A failure to register or unregister is the
// error answer "login_item" with the system's description and no details; any other method is not
// implemented. Everything runs on the main thread, answered before the handler returns. The shared
// part lives in login_item_plugin.cpp; the login item service in login_item_plugin_mac.mm, and its
// desktop stand-in, an XDG autostart entry, in login_item_plugin_desktop.cpp.
class LoginItemPlugin
{
public:
    static constexpr const char *channel = hostChannel::loginItem;
    static void registerWith(Messenger *messenger);

    // The states of the app's login item, as the login item service numbers them.
    enum class State { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

private:
    // What each platform provides. The failures are the system's description of what went wrong.
    static State state();
    static std::optional<QString> registerItem();
    static std::optional<QString> unregisterItem();
};
