/*
 * Makes the screens' C++ classes known to QML and gives an engine its icon provider. install() is
 * the step for each engine: it runs registerTypes(), which does its work once per process, then
 * adds the provider. It has to come before loading QML that imports these types.
 */
#include "ui/ui_types.h"

#include "ui/build_label.h"
#include "ui/dashboard.h"
#include "ui/home.h"
#include "ui/icon_provider.h"
#include "ui/senders_editor.h"
#include "ui/setup_guide.h"
#include "ui/theme.h"

#include <QQmlEngine>

namespace ui {

void registerTypes()
{
    // A local static is initialised once, even with several threads calling, so later calls skip
    // the lambda.
    static const bool once = [] {
        qRegisterMetaType<Theme>();
        qRegisterMetaType<GuideLine>();
        qmlRegisterUncreatableType<MacHome>("Parlevo", 1, 0, "MacHome", QStringLiteral("MacHome is made by the app"));
        qmlRegisterUncreatableType<ParlevoApp>(
            "Parlevo", 1, 0, "ParlevoApp", QStringLiteral("ParlevoApp is made by the app"));
        qmlRegisterType<PairScreenState>("Parlevo", 1, 0, "PairScreenState");
        qmlRegisterType<DashboardState>("Parlevo", 1, 0, "DashboardState");
        qmlRegisterType<SendersEditorState>("Parlevo", 1, 0, "SendersEditorState");
        qmlRegisterUncreatableType<SenderDialogState>(
            "Parlevo", 1, 0, "SenderDialogState", QStringLiteral("Dialogs are opened by the editor"));
        qmlRegisterType<SetupGuide>("Parlevo", 1, 0, "SetupGuideText");
        qmlRegisterType<BuildLabel>("Parlevo", 1, 0, "BuildLabelText");
        return true;
    }();
    Q_UNUSED(once);
}

void install(QQmlEngine *engine)
{
    registerTypes();
    // Providers belong to one engine, hence the check on each; the engine takes ownership of the
    // new one.
    if (!engine->imageProvider(QStringLiteral("icons")))
        engine->addImageProvider(QStringLiteral("icons"), new IconProvider);
}

} // namespace ui
