#pragma once

class QQuickView;
class Messenger;

namespace parlevo {

// The App library's entry point, called by the host once its window and channels exist. Runs the
// start-up sequence and puts the app root into `view`. Returns once the root has been handed over;
// nothing here waits on the network.
void start(QQuickView *view, Messenger *messenger);

} // namespace parlevo
