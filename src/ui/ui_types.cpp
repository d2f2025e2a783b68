#include "ui/ui_types.h"

#include "mac/dashboard.h"
#include "ui/build_label.h"
#include "ui/icon_provider.h"
#include "ui/senders_editor.h"
#include "ui/setup_guide.h"
#include "ui/theme.h"

#include <QQmlEngine>

namespace ui {

void registerTypes()
{
    static const bool once = [] {
        qRegisterMetaType<Theme>();
        qRegisterMetaType<GuideLine>();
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
    if (!engine->imageProvider(QStringLiteral("icons")))
        engine->addImageProvider(QStringLiteral("icons"), new IconProvider);
}

} // namespace ui
