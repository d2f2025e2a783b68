// macOS: the app's own login item through the login item service of ServiceManagement (macOS 13).
// Compiled with ARC.
#include "login_item_plugin.h"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

LoginItemPlugin::State LoginItemPlugin::state()
{
    // Taken anew for every question; macOS keeps the state, this app keeps none.
    switch (SMAppService.mainAppService.status) {
    case SMAppServiceStatusEnabled:
        return State::Enabled;
    case SMAppServiceStatusRequiresApproval:
        return State::RequiresApproval;
    case SMAppServiceStatusNotFound:
        return State::NotFound;
    case SMAppServiceStatusNotRegistered:
    default:
        return State::NotRegistered;
    }
}

std::optional<QString> LoginItemPlugin::registerItem()
{
    NSError *error = nil;
    if ([SMAppService.mainAppService registerAndReturnError:&error])
        return std::nullopt;
    return QString::fromNSString(error.localizedDescription);
}

std::optional<QString> LoginItemPlugin::unregisterItem()
{
    NSError *error = nil;
    if ([SMAppService.mainAppService unregisterAndReturnError:&error])
        return std::nullopt;
    return QString::fromNSString(error.localizedDescription);
}
