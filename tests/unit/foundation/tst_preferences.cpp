/*
 * Checks that Preferences keeps texts and flags in an INI file below HOME, that the file is open
 * to its owner alone, and that another process can read it. HOME is pointed at a temporary folder
 * before the first test, which keeps the user's own settings out of it. For the restart test the
 * program starts itself again, and PARLEVO_PREFS_CHILD tells the child apart.
 */
#include "platform/preferences.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TstPreferences : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A failure here keeps Qt Test from running the other tests, which would have no folder to
        // write to.
        QVERIFY(m_home.isValid());
        if (!qEnvironmentVariableIsSet("PARLEVO_PREFS_CHILD")) // the child reads its parent's HOME
            qputenv("HOME", m_home.path().toUtf8());
    }

    void valuesAreFiledUnderTheirDottedNames()
    {
        Preferences prefs;
        // Holds because this test runs before the ones that write the same key to the same file.
        QVERIFY(!prefs.text(u"parlevo.mac.key"_s));
        prefs.setText(u"parlevo.mac.key"_s, u"k-123"_s);
        prefs.setFlag(u"parlevo.keep_open"_s, false);
        prefs.setText(u"automation.com.apple.mail"_s, u"granted"_s);
        QCOMPARE(Preferences::location(), m_home.path() + u"/.config/kestrune/parlevo.conf"_s);

        // The file is plain INI with the keys as named, where the watchdog's `defaults` reads them.
        QFile file(Preferences::location());
        // The file is read while prefs still exists, so the values must reach the disk without
        // waiting for its destructor.
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY2(text.contains("parlevo.mac.key=k-123"), text.constData());
        QVERIFY2(text.contains("parlevo.keep_open=false"), text.constData());
    }

    void theFileIsTheUsersAlone()
    {
        // It holds the Mac key: readable by the user alone, also when it was left readable by others.
        const auto userOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        // Qt uses one hex digit each for owner, user, group and others, and the mask drops the
        // second. Owner read and write is 0x6000, so one extra group or other bit fails the
        // comparison.
        const int ownerGroupOthers = 0x7077; // without the "user" bits, which repeat the owner's for us
        // Removed first, so that the next write has to create the file with the right permissions.
        QFile::remove(Preferences::location());
        Preferences().setText(u"parlevo.mac.key"_s, u"k-1"_s);
        QCOMPARE(QFile::permissions(Preferences::location()) & ownerGroupOthers, userOnly);
        QVERIFY(
            QFile::setPermissions(Preferences::location(), userOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        Preferences().remove(u"parlevo.mac.key"_s);
        QCOMPARE(QFile::permissions(Preferences::location()) & ownerGroupOthers, userOnly);
    }

    void valuesSurviveARestart()
    {
        // A new process reads what this one wrote.
        Preferences().setText(u"parlevo.mac.key"_s, u"survives"_s);
        Preferences().setFlag(u"parlevo.keep_open"_s, true);
        QProcess child;
        // HOME was already replaced in this process, so the child inherits the temporary folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"PARLEVO_PREFS_CHILD"_s, u"1"_s);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), { u"readBack"_s });
        QVERIFY(child.waitForFinished(10000));
        // The PASS line is searched for because a skipped readBack would not make the child fail.
        QVERIFY2(child.readAllStandardOutput().contains("PASS   : TstPreferences::readBack()"), "child failed");
    }

    void readBack()
    {
        if (!qEnvironmentVariableIsSet("PARLEVO_PREFS_CHILD"))
            QSKIP("run by valuesSurviveARestart in a child process");
        Preferences prefs;
        QCOMPARE(Preferences::location(), QString::fromUtf8(qgetenv("HOME")) + u"/.config/kestrune/parlevo.conf"_s);
        QCOMPARE(prefs.text(u"parlevo.mac.key"_s), std::optional<QString>(u"survives"_s));
        QCOMPARE(prefs.flag(u"parlevo.keep_open"_s), std::optional<bool>(true));
    }

    void removeForgetsAValue()
    {
        Preferences prefs;
        prefs.setText(u"parlevo.mac.key"_s, u"gone soon"_s);
        prefs.remove(u"parlevo.mac.key"_s);
        QVERIFY(!prefs.text(u"parlevo.mac.key"_s));
        // A flag that was not set gives no value, which differs from false.
        QVERIFY(!prefs.flag(u"parlevo.never.set"_s));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TstPreferences)
#include "tst_preferences.moc"
