#pragma once

#include "channel/host_channels.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

class Messenger;
struct MethodCall;

// The channel "uk.co.kestrune.parlevo/automation": may the app send Apple Events to an application,
// and, with "ask", show macOS's consent prompt when the user has not decided yet.
//
// Method "status", argument {"bundleId": text, "ask": bool (optional, false unless a bool true)}. The
// answer is always a value: "allowed", "notAsked", "denied", "notRunning", or "error " and the raw
// status. Any other call gets the not-implemented answer. The question is put off the main thread
// (it blocks while a prompt is open or an app is launched); its answer is delivered on the main thread.
// The shared part lives in automation_plugin.cpp; what asks macOS is in automation_plugin_mac.mm, and
// its desktop stand-in, steered by a state file, in automation_plugin_desktop.cpp.
class AutomationPlugin
{
public:
    static constexpr const char *channel = hostChannel::automation;
    static void registerWith(Messenger *messenger);

    // Raw statuses of the permission check that have an answer of their own.
    static constexpr qint32 statusAllowed = 0;
    static constexpr qint32 statusWouldRequireConsent = -1744; // errAEEventWouldRequireUserConsent
    static constexpr qint32 statusNotPermitted = -1743; // errAEEventNotPermitted
    static constexpr qint32 statusProcNotFound = -600; // procNotFound

    struct Question {
        QString bundleId;
        bool ask = false;
    };
    // The question of a well-formed call, or nothing (the call is answered as not implemented).
    static std::optional<Question> readCall(const MethodCall &call);
    // The answer text of a raw status.
    static QString answerFor(qint32 status);
    // Asks, and with `ask` launches a target that is not running and asks again. Blocks: run it off the
    // main thread.
    static QString answer(const Question &question);

private:
    // What each platform provides.
    // The raw status of the permission check; with `ask`, may show the consent prompt and block until
    // the user answers it.
    static qint32 permission(const QString &bundleId, bool ask);
    // Starts the application with this bundle identifier in the background and waits for the launch
    // to complete, at most appLaunchWait. False, at once, when no such application is installed.
    static bool openInBackground(const QString &bundleId);
    // Runs `work` on a worker thread.
    static void runOffMainThread(std::function<void()> work);
    // Runs `work` on the main thread.
    static void runOnMainThread(std::function<void()> work);
};
