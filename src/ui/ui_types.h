#pragma once

class QQmlEngine;

namespace ui {

//! Registers the screens' C++ types with QML (module "Parlevo" 1.0), once per process.
void registerTypes();

//! Readies `engine` for the screens: the types above and the `icons` image provider.
void install(QQmlEngine *engine);

} // namespace ui
