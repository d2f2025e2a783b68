/*
 * Checks the smaller parts that screens are made of: the setup guide, the build label, the notice
 * and the icons. Text and image rules are tested by calling the C++ classes directly; layout is
 * tested by loading a QML file through the uitest helpers and finding its items by object name.
 * initTestCase has to come first, because the style and the types must be in place before a QML
 * engine loads anything.
 */
#include "build_settings.h"
#include "ui/build_label.h"
#include "ui/icon_provider.h"
#include "ui/setup_guide.h"
#include "ui_harness.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTest>

using namespace Qt::StringLiterals;

class TstScreenParts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { uitest::setUp(); }

    void guideNumbersStepsAfreshUnderEachHeading()
    {
        // Fixed arguments keep the expected texts independent of the build's own settings.
        const auto lines = SetupGuide::lines(u"install-line"_s, u"https://example.com/get"_s);
        // heading -> the step numbers under it, in order
        QList<QPair<QString, QList<int>>> numbering;
        // A heading opens a new entry and each step goes into the latest one. last() needs an
        // entry to exist, so a step may not come before the first heading.
        for (const GuideLine &line : lines) {
            if (line.kind == u"heading"_s)
                numbering.append({ line.text, {} });
            else if (line.kind == u"step"_s)
                numbering.last().second.append(line.number);
        }
        const QList<QPair<QString, QList<int>>> expected{
            { u"What you need"_s, {} },
            { u"On your Mac"_s, { 1, 2, 3, 4, 5, 6 } },
            { u"Pair your phone with your Mac"_s, { 1, 2, 3, 4 } },
            { u"Using it"_s, {} },
            { u"Privacy"_s, {} },
        };
        QCOMPARE(numbering, expected);
        // Counted in guide order: the opening paragraph, then each heading (1) followed by its
        // lines (5, 6, 4, 8 and 1), 30 in all. By the same count index 7 is the heading "On your
        // Mac", so 8 and 9 below are its first two steps.
        QCOMPARE(lines.size(), 1 + 1 + 5 + 1 + 6 + 1 + 4 + 1 + 8 + 1 + 1);
        QCOMPARE(lines.first().kind, u"paragraph"_s);
        QVERIFY(lines.first().text.startsWith(u"You speak an instruction into your phone"_s));

        // The settings land in their steps; the install line stands on a line of its own.
        const GuideLine install = lines[8];
        // section('\n', 1) returns all that follows the first line break, so extra text after the
        // install line would fail too.
        QCOMPARE(install.text.section(u'\n', 1), u"install-line"_s);
        QVERIFY(install.text.startsWith(u"Install Claude Code, Anthropic's command-line tool."_s));
        QCOMPARE(lines[9].text,
            u"Download Parlevo for Mac from https://example.com/get, open it, and drag Parlevo into Applications. "
            "Open it."_s);
        // Every bullet carries its own bullet and space.
        for (const GuideLine &line : lines)
            if (line.kind == u"paragraph"_s && line != lines.first() && line != lines.last())
                QVERIFY2(line.text.startsWith(u"• "_s), qPrintable(line.text));
    }

    void guideShowsOnlyStepsAsSelectableText_data()
    {
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("light") << Brightness::Light;
        QTest::newRow("dark") << Brightness::Dark;
    }
    void guideShowsOnlyStepsAsSelectableText()
    {
        QFETCH(Brightness, brightness);
        // The window is tall so that the whole guide has room.
        auto view = uitest::show(u"SetupGuide.qml"_s, brightness, {}, QSize(560, 1500));
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QVERIFY2(view->errors().isEmpty(), qPrintable(view->errors().value(0).toString()));
        // Selectable text is a TextEdit: exactly the ten steps, the first ending on the install line.
        QList<QQuickItem *> steps;
        for (QQuickItem *step : uitest::items(view->rootObject(), u"guideStep"_s))
            if (step->isVisible())
                steps << step;
        // Six steps on the Mac plus four for pairing; hidden items with the same name were left
        // out above.
        QCOMPARE(steps.size(), 10);
        QVERIFY(steps.first()->property("selectByMouse").toBool());
        QVERIFY(steps.first()->property("text").toString().endsWith(u'\n' + QString::fromUtf8(build::installCommand)));
        QCOMPARE(uitest::items(view->rootObject(), u"guideLine"_s).size(), SetupGuide::lines().size());
        QVERIFY(uitest::screenshot(view.get(), u"setup-guide-"_s + uitest::brightnessName(brightness)));
    }

    void buildLabelNeverShowsBuildWithoutANumber()
    {
        QCOMPARE(BuildLabel::textFor(u"42"_s), u"Build 42"_s);
        // An empty number gives an empty text, not a bare "Build ".
        QCOMPARE(BuildLabel::textFor(QString()), QString());

        // Until the shared read completes the label is empty, then it shows the build setting's number.
        BuildLabel first;
        // The read is shared by all labels in the process, so this holds only while no earlier
        // label has completed it.
        QCOMPARE(first.text(), QString());
        QTRY_COMPARE(first.text(), u"Build "_s + QString::fromUtf8(build::buildNumber));
        BuildLabel later; // reuses the completed read
        // Compared without waiting: no events run between construction and this check, so the text
        // must be there from the start.
        QCOMPARE(later.text(), first.text());
    }

    void longNoticeWrapsBesideItsIcon()
    {
        const QString message =
            u"Finish the steps marked below. Dictations wait safely until they are done. "_s.repeated(4);
        // The theme is left out here; the notice gets its colour as a property.
        auto view = uitest::show(u"Notice.qml"_s,
            Brightness::Light,
            { { u"message"_s, message }, { u"icon"_s, u"warning"_s }, { u"color"_s, QColor(0xE2603E) } },
            QSize(300, 400),
            false);
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QQuickItem *notice = view->rootObject();
        QQuickItem *text = notice->findChild<QQuickItem *>(u"noticeMessage"_s);
        QVERIFY(text);
        // Makes sure the message really wraps at this width, or the bounds below would prove
        // little.
        QVERIFY(text->property("lineCount").toInt() > 3);
        // The text's rectangle is moved into the notice's coordinates, so its edges can be
        // compared with the notice's width and height.
        const QRectF inNotice = text->mapRectToItem(notice, QRectF(0, 0, text->width(), text->height()));
        QVERIFY(inNotice.right() <= notice->width());
        QVERIFY(inNotice.bottom() <= notice->height());
        QVERIFY(inNotice.left() >= 20 + 12); // beside the 20-point icon, not under it
        QQuickItem *box = notice->findChild<QQuickItem *>(u"noticeBox"_s);
        QCOMPARE(box->property("radius").toReal(), 12.0);
        // The tolerance allows for rounding in the colour: an alpha stored as 26 of 255 reads as
        // 0.102, not 0.1.
        QVERIFY(qAbs(box->property("color").value<QColor>().alphaF() - 0.1) < 0.005);
    }

    void iconsArePaintedInTheirColour()
    {
        const QImage tick = IconProvider::render(u"check_circle-fill"_s, QColor(0x2E8B57), 40);
        // At full alpha, which the next check demands, unpremultiplying leaves the colour as it
        // is.
        QCOMPARE(tick.size(), QSize(40, 40));
        // The filled circle, a few pixels in from its edge, is solid green.
        QCOMPARE(QColor::fromRgba(qUnpremultiply(tick.pixel(20, 7))).name(), u"#2e8b57"_s);
        QCOMPARE(qAlpha(tick.pixel(20, 7)), 255);
        QCOMPARE(qAlpha(tick.pixel(0, 0)), 0);
        // An unknown name gives a null image, and so does a name that climbs out of its folder.
        QVERIFY(IconProvider::render(u"no-such-icon"_s, Qt::red, 20).isNull());
        QVERIFY(IconProvider::render(u"../qml/Main"_s, Qt::red, 20).isNull());
    }
};

QTEST_MAIN(TstScreenParts)
#include "tst_screen_parts.moc"
