// macOS: the automation question through Apple Events, the launch through NSWorkspace, the threads
// through Dispatch. Compiled with ARC.
#include "automation_plugin.h"

#include "core/timing.h"

#import <AppKit/AppKit.h>
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

qint32 AutomationPlugin::permission(const QString &bundleId, bool ask)
{
    // The target named by bundle identifier: its UTF-8 bytes, no terminating zero.
    const QByteArray utf8 = bundleId.toUtf8();
    AEAddressDesc target = { typeNull, nullptr };
    const OSErr made = AECreateDesc(typeApplicationBundleID, utf8.constData(), Size(utf8.size()), &target);
    if (made != noErr)
        return qint32(made);
    // The wildcard class and ID ask about every event at once.
    const OSStatus status = AEDeterminePermissionToAutomateTarget(&target, typeWildCard, typeWildCard, Boolean(ask));
    AEDisposeDesc(&target);
    return qint32(status);
}

bool AutomationPlugin::openInBackground(const QString &bundleId)
{
    NSWorkspace *workspace = [NSWorkspace sharedWorkspace];
    NSURL *url = [workspace URLForApplicationWithBundleIdentifier:bundleId.toNSString()];
    if (url == nil)
        return false;
    NSWorkspaceOpenConfiguration *configuration = [NSWorkspaceOpenConfiguration configuration];
    configuration.activates = NO;
    dispatch_semaphore_t launched = dispatch_semaphore_create(0);
    [workspace openApplicationAtURL:url
                      configuration:configuration
                  completionHandler:^(NSRunningApplication *, NSError *) {
                      // Launched or not: the second check tells.
                      dispatch_semaphore_signal(launched);
                  }];
    const int64_t waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(timing::appLaunchWait).count();
    // A launch that takes longer is not an error: the second check still runs.
    dispatch_semaphore_wait(launched, dispatch_time(DISPATCH_TIME_NOW, waitNs));
    return true;
}

void AutomationPlugin::runOffMainThread(std::function<void()> work)
{
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
        @autoreleasepool {
            work();
        }
    });
}

void AutomationPlugin::runOnMainThread(std::function<void()> work)
{
    dispatch_async(dispatch_get_main_queue(), ^{
        work();
    });
}
