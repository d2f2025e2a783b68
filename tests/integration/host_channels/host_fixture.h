#pragma once

// A home folder with the host's channels answering from it, for the tests of this folder.

#include "automation_plugin.h"
#include "channel/messenger.h"
#include "login_item_plugin.h"
#include "stand_ins.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

struct HostFixture {
    QTemporaryDir home;
    Messenger messenger;

    // Points HOME at the fixture's folder (before anything reads it) and registers the channels as
    // the host does.
    bool setUp()
    {
        if (!home.isValid())
            return false;
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
        LoginItemPlugin::registerWith(&messenger);
        AutomationPlugin::registerWith(&messenger);
        return true;
    }

    // What macOS would say per bundle identifier (see macos/Runner/README.md).
    bool setAutomation(const nlohmann::ordered_json &state) const
    {
        return standins::writeJson(standins::stateDir(home.path()) + QStringLiteral("/automation.json"), state);
    }

    // The bundle identifiers the host prompted for, or launched, one a line, in order.
    QStringList recorded(const char *name) const
    {
        QFile file(standins::stateDir(home.path()) + QStringLiteral("/automation/") + QLatin1String(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList prompts() const { return recorded("prompts"); }
    QStringList launches() const { return recorded("launches"); }

    QString autostartEntry() const { return home.path() + QStringLiteral("/.config/autostart/parlevo.desktop"); }

    // Forgets every answer, prompt, launch and login item of earlier cases.
    void reset() const
    {
        const QString state = standins::stateDir(home.path());
        QFile::remove(state + QStringLiteral("/automation.json"));
        QDir(state + QStringLiteral("/automation")).removeRecursively();
        QDir(home.path() + QStringLiteral("/.config")).removeRecursively();
    }
};
