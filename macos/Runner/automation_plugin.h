#pragma once

class Messenger;

// The channel "uk.co.kestrune.parlevo/automation": may the app send Apple Events to an application.
class AutomationPlugin
{
public:
    static constexpr const char channel[] = "uk.co.kestrune.parlevo/automation";
    static void registerWith(Messenger *messenger);
};
