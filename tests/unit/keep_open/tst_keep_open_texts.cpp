// The keep-open watchdog's texts: which app gets a watchdog, the agent's property list and the
// script's quoting of every path it embeds.
#include "mac/keep_open.h"

#include <QProcess>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace {

// The strings of the property list's dictionary in document order, keys included, and whether it
// parsed without error.
QStringList plistStrings(const QString &text, bool *wellFormed)
{
    // The reader resolves the escapes, so the strings come back as plain text and can be compared
    // with the raw paths.
    QXmlStreamReader xml(text);
    QStringList strings;
    while (!xml.atEnd()) {
        // Other elements, such as the array, are simply stepped into, so its two strings appear in
        // the flat list between their key and the next one.
        if (xml.readNext() == QXmlStreamReader::StartElement
            && (xml.name() == u"key"_s || xml.name() == u"string"_s || xml.name() == u"integer"_s))
            strings.append(xml.readElementText());
    }
    *wellFormed = !xml.hasError();
    return strings;
}

// What bash makes of the script's assignments and of its pause-file test: the six values, then
// "paused" or "running".
QStringList shellValues(const QString &script)
{
    // Only the assignments and the pause test are run, never the rest of the script, so the
    // watchdog takes no action during a test.
    QStringList lines = script.split(u'\n');
    QStringList head;
    for (const QString &line : lines) {
        // The start of log() marks the end of the assignments. If the script ever sets one of the
        // six values below it, this helper will not see it.
        if (line.startsWith(u"log() {"_s))
            break;
        head.append(line);
    }
    // The first line with this ending is taken for the pause test, so the script needs at least
    // one and no other may come before it.
    const QString pauseTest = lines.filter(u"&& exit 0"_s).first();
    QString program = head.join(u'\n');
    // The double quotes keep bash from splitting the values or expanding them a second time. Each
    // value takes one line, so a test value must not hold a line break.
    program += u"\nprintf '%s\\n' \"$APP\" \"$URL\" \"$PK\" \"$LOG\" \"$HB\" \"$LAST\"\n"_s;
    // Keeps the condition and swaps its exit for a word to print. The cut is at the first double
    // ampersand, so a test's home folder must not contain one.
    program += pauseTest.left(pauseTest.indexOf(u"&&"_s)) + u"&& echo paused || echo running\n"_s;
    QProcess bash;
    // The program is passed as a single argument with no other shell in between, so only the
    // script's own quoting is put to the test.
    bash.start(u"bash"_s, { u"-c"_s, program });
    // A bash that is missing or hangs gives an empty list, which then fails the caller's
    // comparison with seven strings.
    if (!bash.waitForFinished(10000))
        return {};
    return QString::fromUtf8(bash.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

// The tests ask KeepOpen for strings and paths only, and two of them hand the script to a real
// bash, which has to be on the PATH.
class TestKeepOpenTexts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onlyAppsInAnApplicationsFolderGetAWatchdog_data();
    void onlyAppsInAnApplicationsFolderGetAWatchdog();
    void quotingForShellAndXml();
    void namesAndPathsFollowTheHomeFolder();
    void plistBodyIsExact();
    void plistEscapesAnOddHomeFolder();
    void scriptQuotesAnOddAppPath_data();
    void scriptQuotesAnOddAppPath();
    void scriptBeginsWithItsHeaderAndIsValidBash();
};

void TestKeepOpenTexts::onlyAppsInAnApplicationsFolderGetAWatchdog_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("appPath"); // empty: no watchdog

    const QString jo = u"/Users/jo"_s;
    QTest::newRow("system Applications") << u"/Applications/Parlevo.app/Contents/MacOS/Parlevo"_s << jo
                                         << u"/Applications/Parlevo.app"_s;
    // The bundle may sit deeper than the folder itself; the whole path up to .app is kept.
    QTest::newRow("a folder inside it") << u"/Applications/Tools/Parlevo.app/Contents/MacOS/Parlevo"_s << jo
                                        << u"/Applications/Tools/Parlevo.app"_s;
    QTest::newRow("the user's Applications") << u"/Users/jo/Applications/Parlevo.app/Contents/MacOS/Parlevo"_s << jo
                                             << u"/Users/jo/Applications/Parlevo.app"_s;
    // The bundle's name need not match the executable's, as a renamed copy still has to be
    // reopened by its own path.
    QTest::newRow("renamed bundle") << u"/Applications/Parlevo 2.app/Contents/MacOS/Parlevo"_s << jo
                                    << u"/Applications/Parlevo 2.app"_s;
    QTest::newRow("build folder") << u"/Users/jo/src/build/Parlevo.app/Contents/MacOS/Parlevo"_s << jo << QString();
    QTest::newRow("downloads") << u"/Users/jo/Downloads/Parlevo.app/Contents/MacOS/Parlevo"_s << jo << QString();
    QTest::newRow("disk image") << u"/Volumes/Parlevo/Parlevo.app/Contents/MacOS/Parlevo"_s << jo << QString();
    // The path starts with the same letters as /Users/jo, so the home folder must be matched as a
    // whole path part and not as a bare prefix.
    QTest::newRow("another user's Applications")
        << u"/Users/joe/Applications/Parlevo.app/Contents/MacOS/Parlevo"_s << jo << QString();
    // The same rule for the system folder: /ApplicationsOld begins with /Applications but is
    // another folder.
    QTest::newRow("a look-alike folder") << u"/ApplicationsOld/Parlevo.app/Contents/MacOS/Parlevo"_s << jo << QString();
    // The folder is right, but there is no .app in the path that could be reopened.
    QTest::newRow("not in a bundle") << u"/Applications/parlevo"_s << jo << QString();
    QTest::newRow("no HOME: only the system folder")
        << u"/Applications/Parlevo.app/Contents/MacOS/Parlevo"_s << QString() << u"/Applications/Parlevo.app"_s;
}

void TestKeepOpenTexts::onlyAppsInAnApplicationsFolderGetAWatchdog()
{
    QFETCH(QString, executable);
    QFETCH(QString, home);
    QFETCH(QString, appPath);
    const std::optional<KeepOpen> keepOpen = KeepOpen::forExecutable(executable, home);
    // An empty expected path stands for no watchdog, so the accessors are asked only when there is
    // an object to ask.
    QCOMPARE(keepOpen.has_value(), !appPath.isEmpty());
    if (keepOpen) {
        QCOMPARE(keepOpen->appPath(), appPath);
        QCOMPARE(keepOpen->home(), home);
    }
}

void TestKeepOpenTexts::quotingForShellAndXml()
{
    QCOMPARE(KeepOpen::q(u"it's"_s), u"'it'\\''s'"_s);
    // An empty text must still become a pair of quotes, or the shell would see no argument at all.
    QCOMPARE(KeepOpen::q(QString()), u"''"_s);
    // Ampersands first, so the escapes are not escaped again; quotes stay as they are.
    QCOMPARE(KeepOpen::x(u"a&lt; <b> & \"c\" 'd'"_s), u"a&amp;lt; &lt;b&gt; &amp; \"c\" 'd'"_s);
}

void TestKeepOpenTexts::namesAndPathsFollowTheHomeFolder()
{
    // All six expected paths come from the home folder; the app's path has no part in them.
    const KeepOpen k(u"/Users/jo"_s, u"/Applications/Parlevo.app"_s);
    // launchd looks for a user's agents in this folder, and the file is named after the agent's
    // label.
    QCOMPARE(k.plist(), u"/Users/jo/Library/LaunchAgents/uk.co.kestrune.parlevo-keep-open.plist"_s);
    QCOMPARE(k.script(), u"/Users/jo/.parlevo/parlevo-keep-open.sh"_s);
    QCOMPARE(k.logFile(), u"/Users/jo/.parlevo/keep-open.log"_s);
    QCOMPARE(k.heartbeat(), u"/Users/jo/.parlevo/heartbeat"_s);
    QCOMPARE(k.lastRestart(), u"/Users/jo/.parlevo/last-restart"_s);
    QCOMPARE(k.pauseFile(), u"/Users/jo/.parlevo/no-reopen"_s);
}

void TestKeepOpenTexts::plistBodyIsExact()
{
    const KeepOpen k(u"/Users/jo"_s, u"/Applications/Parlevo.app"_s);
    // Compared character by character, including the line break at the end, so a change of indent
    // fails too. The script is given to bash as an argument and needs no execute permission of its
    // own. StartInterval counts seconds, so the agent runs once a minute.
    QCOMPARE(k.plistBody(), uR"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>uk.co.kestrune.parlevo-keep-open</string>
  <key>ProgramArguments</key><array><string>/bin/bash</string><string>/Users/jo/.parlevo/parlevo-keep-open.sh</string></array>
  <key>StartInterval</key><integer>60</integer>
</dict>
</plist>
)"_s);
}

void TestKeepOpenTexts::plistEscapesAnOddHomeFolder()
{
    // Holds the three characters that must be escaped in XML text, and both kinds of quotes, which
    // may stay.
    const QString home = u"/Users/Jo's <R&D> \"box\""_s;
    const KeepOpen k(home, u"/Applications/Parlevo.app"_s);
    const QString body = k.plistBody();
    // The escaped form is checked in the raw text first, then the parsed text must give back the
    // folder as it was.
    QVERIFY2(body.contains(u"/Users/Jo's &lt;R&amp;D&gt; \"box\"/.parlevo/parlevo-keep-open.sh"_s), qPrintable(body));
    bool wellFormed = false;
    const QStringList strings = plistStrings(body, &wellFormed);
    QVERIFY(wellFormed);
    QCOMPARE(strings,
        (QStringList{ u"Label"_s,
            u"uk.co.kestrune.parlevo-keep-open"_s,
            u"ProgramArguments"_s,
            u"/bin/bash"_s,
            home + u"/.parlevo/parlevo-keep-open.sh"_s,
            u"StartInterval"_s,
            u"60"_s }));
}

void TestKeepOpenTexts::scriptQuotesAnOddAppPath_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("appPath");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::newRow("plain") << u"/Users/jo"_s << u"/Applications/Parlevo.app"_s << u"https://x.supabase.co"_s
                           << u"sb_publishable_abc"_s;
    // Unquoted, bash would replace $HOME and run id twice, so the values read back would differ
    // from those put in.
    QTest::newRow("apostrophe, ampersand, dollar, backquote, space")
        << u"/Users/jo"_s << u"/Applications/Jo's & $HOME `id` $(id)/Parlevo.app"_s << u"http://127.0.0.1:54321"_s
        << u"k"_s;
    // The address and the key hold apostrophes as well, which shows that they are quoted like the
    // paths.
    QTest::newRow("odd home folder") << u"/Users/it's \"me\" & $USER"_s
                                     << u"/Users/it's \"me\" & $USER/Applications/P'.app"_s << u"u'rl"_s << u"k'ey"_s;
}

void TestKeepOpenTexts::scriptQuotesAnOddAppPath()
{
    QFETCH(QString, home);
    QFETCH(QString, appPath);
    QFETCH(QString, url);
    QFETCH(QString, key);
    const KeepOpen k(home, appPath);
    const QString script = k.scriptBody(url, key);
    // The line break in front makes sure that the assignment starts a line of its own.
    QVERIFY(script.contains(u"\nAPP="_s + KeepOpen::q(appPath) + u'\n'));
    // The last entry is the pause test's answer: these made-up home folders hold no pause file, so
    // it reports running.
    QCOMPARE(shellValues(script),
        (QStringList{ appPath, url, key, k.logFile(), k.heartbeat(), k.lastRestart(), u"running"_s }));
}

void TestKeepOpenTexts::scriptBeginsWithItsHeaderAndIsValidBash()
{
    const KeepOpen k(u"/Users/jo"_s, u"/Applications/Parlevo.app"_s);
    const QString script = k.scriptBody(u"https://x.supabase.co"_s, u"sb_publishable_abc"_s);
    // Fixes the order of the first nine lines. The six assignments must stay ahead of log(), where
    // shellValues stops reading.
    QCOMPARE(script.split(u'\n').mid(0, 9),
        (QStringList{ u"#!/bin/bash"_s,
            u"# Written by Parlevo (\"Reopen if it stops\"). Run every minute by"_s,
            u"# launchd (uk.co.kestrune.parlevo-keep-open)."_s,
            u"APP='/Applications/Parlevo.app'"_s,
            u"URL='https://x.supabase.co'"_s,
            u"PK='sb_publishable_abc'"_s,
            u"LOG='/Users/jo/.parlevo/keep-open.log'"_s,
            u"HB='/Users/jo/.parlevo/heartbeat'"_s,
            u"LAST='/Users/jo/.parlevo/last-restart'"_s }));
    QVERIFY(script.contains(u"\n[ -e '/Users/jo/.parlevo/no-reopen' ] && exit 0\n"_s));
    QProcess bash;
    // With -n bash checks the syntax without running a command. The script arrives on standard
    // input, so no file is needed.
    bash.start(u"bash"_s, { u"-n"_s });
    QVERIFY(bash.waitForStarted());
    bash.write(script.toUtf8());
    // Closing the channel gives bash its end of input; without it bash would keep waiting and the
    // next check would time out.
    bash.closeWriteChannel();
    QVERIFY(bash.waitForFinished(10000));
    // Checked before the exit code, so that a failure shows the message from bash and not just a
    // number.
    QCOMPARE(QString::fromUtf8(bash.readAllStandardError()), QString());
    QCOMPARE(bash.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestKeepOpenTexts)
#include "tst_keep_open_texts.moc"
