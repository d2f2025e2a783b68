#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application cleanly (event loop left, exit code 0) on SIGTERM or SIGINT.
class QuitOnSignal : public QObject
{
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject *parent = nullptr);

private:
    QSocketNotifier *m_notifier = nullptr;
};
