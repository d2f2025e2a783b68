#pragma once

class Messenger;

// The channel "uk.co.kestrune.parlevo/login_item": whether the app opens at login, and switching it.
class LoginItemPlugin
{
public:
    static constexpr const char channel[] = "uk.co.kestrune.parlevo/login_item";
    static void registerWith(Messenger *messenger);
};
