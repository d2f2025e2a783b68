#pragma once

class Messenger;

// Registers the published plug-ins the App uses, before the app's own channels. The App reads its
// preferences store and the bundle's metadata directly, so none of them needs a channel today; new
// ones are registered here, in front of the app's own.
void registerPlugins(Messenger *messenger);
