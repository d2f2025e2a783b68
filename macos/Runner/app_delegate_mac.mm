// macOS: the app delegate answers that AppKit asks of it. Qt's own application delegate keeps a
// delegate that was set before the application object was made and hands it the messages it answers
// itself, so this one is installed first thing in main(). Compiled with ARC.
#include "app_delegate.h"

#import <AppKit/AppKit.h>

#include <functional>

namespace {
std::function<void(bool)> g_reopen;
} // namespace

@interface ParlevoAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation ParlevoAppDelegate

// A click on the Dock icon, or the app opened again while it runs: the only ways a closed window
// comes back. Switching to the app (Command-Tab, a click on another of its windows) does not.
- (BOOL)applicationShouldHandleReopen:(NSApplication *)sender hasVisibleWindows:(BOOL)flag
{
    (void)sender;
    if (g_reopen)
        g_reopen(flag == YES);
    return YES;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication *)sender
{
    (void)sender;
    return AppDelegate::shouldTerminateAfterLastWindowClosed() ? YES : NO;
}

- (BOOL)applicationSupportsSecureRestorableState:(NSApplication *)app
{
    (void)app;
    return AppDelegate::supportsSecureRestorableState() ? YES : NO;
}

@end

void AppDelegate::installNative()
{
    // NSApplication holds its delegate weakly: this reference keeps it for the life of the process.
    static ParlevoAppDelegate *delegate = [[ParlevoAppDelegate alloc] init];
    NSApplication.sharedApplication.delegate = delegate;
}

void AppDelegate::onNativeReopen(std::function<void(bool hasVisibleWindows)> reopen)
{
    g_reopen = std::move(reopen);
}
