#pragma once

class QQuickView;
class Messenger;
class TimeoutClient;

namespace parlevo {

//! The App library's entry point, called by the host once its window and channels exist. Runs the
//! start-up sequence and puts the app root into `view` as soon as the stored session has been read
//! (the window shows its background until then); nothing here waits on the network. `messenger`
//! must live for the whole process.
void start(QQuickView *view, Messenger *messenger);

//! The process's HTTP client (created by start(), never freed).
TimeoutClient *httpClient();

} // namespace parlevo
