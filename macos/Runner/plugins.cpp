/*
 * Registers nothing and leaves the messenger untouched, so calling it changes nothing.
 */
#include "plugins.h"

void registerPlugins(Messenger *)
{ }
