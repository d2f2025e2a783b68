// The open stand-in starts Terminal "windows" as Terminal does for the runner: the script under zsh,
// from the home folder, in a session of its own, outliving the open call; and scutil names the Mac.
#include "stand_ins.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

using namespace Qt::StringLiterals;

class TestOpenStandin : public QObject
{
    Q_OBJECT

    struct Outcome {
        // Stays at -1 when run() gives up, so a timeout can't pass for the 0 or 1 that the tests
        // expect.
        int exitCode = -1;
        QString out;
        QString err;
    };

    // Entries of env have the form NAME=value, split at the first equals sign: "A=b=c" sets A to
    // "b=c", and "A=" sets A to an empty value rather than removing it.
    Outcome run(const QString &program, const QStringList &args, const QStringList &env = {})
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(u"HOME"_s, home());
        // A name set in the environment of whoever runs the tests would override the file and the
        // default. It is removed before env is applied, so a test can still set it.
        e.remove(u"PARLEVO_COMPUTER_NAME"_s);
        for (const QString &kv : env)
            e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        p.setProcessEnvironment(e);
        // Starting from the root folder means a script that reports the home folder can't simply
        // have inherited it from here.
        p.setWorkingDirectory(u"/"_s);
        p.start(m_path + u"/"_s + program, args);
        if (!p.waitForFinished(10000))
            return {};
        return {
            p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())
        };
    }

    QString home() const { return m_home->path(); }

    // A missing file reads as an empty string, which lets waitForFile() poll for a file that has
    // yet to be created.
    static QString readAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Polls 100 times with 50 ms between, so it gives up after about five seconds.
    static bool waitForFile(const QString &path, const QString &text)
    {
        for (int i = 0; i < 100; ++i) {
            if (readAll(path).contains(text))
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private Q_SLOTS:
    void init()
    {
        // Destroys the previous test's folder, with all it held, and makes a new one. It also runs
        // before each data row, so rows share no state.
        m_home.emplace();
        m_path = standins::install(home());
        QVERIFY(!m_path.isEmpty());
    }

    // Qt Test calls this after a failed test too, so a script that is still sleeping is not left
    // running.
    void cleanup() { standins::closeWindows(home()); }

    void terminalRunsTheScriptDetachedUnderZsh()
    {
        const QString script = home() + u"/Runner.command"_s;
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // ZSH_VERSION is empty under another shell, and the sleep keeps the window's process alive
        // for the checks on its pid.
        f.write("echo \"zsh=$ZSH_VERSION pid=$$ sid=$(ps -o sid= -p $$ | tr -d ' ') cwd=$PWD\"\nsleep 60\n");
        f.close();

        // An open that waited for the script would sit through its 60 second sleep, beyond the 10
        // seconds run() allows.
        QElapsedTimer clock;
        clock.start();
        const Outcome o = run(u"open"_s, { u"-a"_s, u"Terminal"_s, script });
        QCOMPARE(o.exitCode, 0);
        QVERIFY(clock.elapsed() < 5000); // returns while the script still runs

        const QString windows = standins::stateDir(home()) + u"/terminal/windows"_s;
        // The conversion yields 0 for empty text or for several lines, so a positive pid also
        // shows that exactly one window is recorded.
        const qint64 pid = readAll(windows).trimmed().toLongLong();
        QVERIFY(pid > 0);
        const QStringList logs = QDir(standins::stateDir(home()) + u"/terminal"_s).entryList({ u"window-*.log"_s });
        QCOMPARE(logs.size(), 1);
        const QString log = standins::stateDir(home()) + u"/terminal/"_s + logs.first();
        // open returns without waiting for the script, so its output may come later.
        QVERIFY(waitForFile(log, u"cwd="_s));
        const QString line = readAll(log).trimmed();
        QVERIFY2(!line.contains(u"zsh= "_s), qPrintable(line));
        // The single arg() call fills both places: pid 4242 gives " pid=4242 sid=4242 ". Only the
        // leader of a session has a session id equal to its pid.
        QVERIFY2(line.contains(u" pid=%1 sid=%1 "_s.arg(pid)), qPrintable(line)); // its own session
        // The temporary folder may be reached through a symbolic link, and the shell may report
        // either form of the path.
        QVERIFY2(line.endsWith(u"cwd="_s + QDir(home()).canonicalPath()) || line.endsWith(u"cwd="_s + home()),
            qPrintable(line));
        // Signal 0 delivers nothing and only asks whether the process exists. Seeing it alive here
        // makes its later absence the work of closeWindows().
        QCOMPARE(::kill(static_cast<pid_t>(pid), 0), 0);

        standins::closeWindows(home());
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ::kill(static_cast<pid_t>(pid), 0) != 0;
            if (!gone)
                QTest::qWait(50);
        }
        QVERIFY(gone);
    }

    // The whole chain a job run takes: the app's runner script in a window opened through `open`,
    // a job directory with named pipes, and the claude stand-in behind the runner's `cat`: it sees
    // its arguments intact, ends when its input closes, and the runner records its exit status.
    void runnerWindowServesTheClaudeStandin_data()
    {
        QTest::addColumn<QByteArray>("input"); // what the job writes after its user line
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("err");
        QTest::newRow("an answer") << QByteArray() << 0 << QString();
        // The 4 chars in the message are "oops" without its newline.
        QTest::newRow("a line that is not JSON") << QByteArray(
            "oops\n") << 1 << u"Error parsing streaming input line (type=unknown, 4 chars): SyntaxError\n"_s;
    }

    void runnerWindowServesTheClaudeStandin()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, err);
        QFile runner(QStringLiteral(PARLEVO_SOURCE_DIR) + u"/src/scripts/runner.zsh"_s);
        if (!runner.open(QIODevice::ReadOnly))
            QSKIP("the runner template is not there");
        const QString script = home() + u"/.parlevo/Parlevo.command"_s;
        QVERIFY(QDir().mkpath(home() + u"/.parlevo"_s));
        QFile out(script);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The known version is what the wait on runner.version looks for, so the job is not
        // announced before the runner is up.
        out.write(runner.readAll().replace("@VERSION@", "test"));
        out.close();
        QVERIFY(standins::setClaudeScenario(
            home(), nlohmann::ordered_json::parse(R"({"steps":[{"text":"Hi"}],"answer":"Hello"})")));

        QCOMPARE(run(u"open"_s, { u"-a"_s, u"Terminal"_s, script }).exitCode, 0);
        QVERIFY(waitForFile(home() + u"/.parlevo/run/runner.version"_s, u"test"_s));

        // The job's side, as the app does it: pipes, args joined with NUL, the name on ctl, then
        // stdin written and closed once the result came.
        const QString driver = uR"SH(
set -eu
RUN="$HOME/.parlevo/run"; d="$RUN/job-1"
mkdir -p "$d"; mkfifo "$d/in" "$d/out" "$d/err"
printf '%s\0' "$@" > "$d/args"; truncate -s -1 "$d/args"
printf 'Say hi' > "$d/title"
printf 'job-1\n' > "$RUN/ctl"
cat "$d/err" > "$HOME/job-err" &
exec 4>"$d/in"
exec 5<"$d/out"
printf '%s\n' '{"type":"control_request","request_id":"init","request":{"subtype":"initialize","hooks":null}}' >&4
printf '%s\n' '{"type":"user","session_id":"","message":{"role":"user","content":"Say hi"},"parent_tool_use_id":null}' >&4
printf '%s' "$EXTRA" >&4
while IFS= read -r line <&5; do
  printf '%s\n' "$line" >> "$HOME/job-out"
  case $line in *'"type":"result"'*) exec 4>&- ;; esac
done
exec 4>&- || true
wait
for i in $(seq 100); do [ -f "$d/exit" ] && break; sleep 0.1; done
cat "$d/exit"
)SH"_s;
        // bash takes the first three entries: the option, the script and the name for $0. The rest
        // become "$@", which the driver writes to the args file. The system prompt holds a
        // newline, quotes and a command substitution, so any shell that evaluated it again would
        // change it.
        QStringList args{ u"-c"_s,
            driver,
            u"driver"_s,
            home() + u"/.local/bin/claude"_s,
            u"-p"_s,
            u"--input-format"_s,
            u"stream-json"_s,
            u"--append-system-prompt"_s,
            u"Line one\nLine 'two' $(three)"_s,
            u"--output-format"_s,
            u"stream-json"_s,
            u"--verbose"_s,
            u"--json-schema"_s,
            u"{\"type\":\"object\"}"_s };
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(u"HOME"_s, home());
        // Must be set even when empty, because the driver runs with set -u and would stop at an
        // unset variable.
        e.insert(u"EXTRA"_s, QString::fromUtf8(input));
        p.setProcessEnvironment(e);
        p.start(u"bash"_s, args);
        QVERIFY(p.waitForFinished(30000));
        // The driver sends all other output to files, so its standard output is just the exit
        // status the runner recorded.
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), QString::number(exitCode));
        QCOMPARE(readAll(home() + u"/job-err"_s), err);

        const auto runs = standins::claudeRuns(home());
        QCOMPARE(runs.size(), size_t(1));
        // Without bash's three entries, args[8] becomes index 5, counted from the claude path at
        // 0.
        QCOMPARE(QString::fromStdString(runs[0][0]["argv"][5].get<std::string>()), args[8]);
        QCOMPARE(QString::fromStdString(runs[0][0]["cwd"].get<std::string>()), home()); // where Terminal started
        const QString log = readAll(home() + u"/job-out"_s);
        // The comparison works both ways: a run that succeeds must carry the structured answer,
        // and one that fails must not.
        QVERIFY2(log.contains(u"\"structured_output\""_s) == (exitCode == 0), qPrintable(log));
    }

    void reportsAMissingScript()
    {
        const Outcome o = run(u"open"_s, { u"-a"_s, u"Terminal"_s, home() + u"/nothing.command"_s });
        QCOMPARE(o.exitCode, 1);
        QCOMPARE(o.err, u"The file "_s + home() + u"/nothing.command does not exist.\n"_s);
    }

    void startsAnAppInTheBackgroundAndRecordsUrls()
    {
        // open is given the bundle folder and has to find this executable inside it.
        const QString app = home() + u"/Parlevo.app/Contents/MacOS/Parlevo"_s;
        QVERIFY(QDir().mkpath(QFileInfo(app).absolutePath()));
        QFile f(app);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho started > \"$HOME/app-ran\"\n");
        f.close();
        QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
        QCOMPARE(run(u"open"_s, { u"-g"_s, home() + u"/Parlevo.app"_s }).exitCode, 0);
        QVERIFY(waitForFile(home() + u"/app-ran"_s, u"started"_s));

        const QString url = u"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"_s;
        // The file must hold this one line and nothing else, so the app launch above may not have
        // been recorded as a URL.
        QCOMPARE(run(u"open"_s, { url }).exitCode, 0);
        QCOMPARE(readAll(standins::stateDir(home()) + u"/open/urls"_s), url + u"\n"_s);
    }

    // The environment wins over the file, and the file over the default. A variable that is set
    // but empty stands for a Mac without a name: exit code 1 and no output.
    void scutilNamesTheMac_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::newRow("default") << QStringList() << QString() << 0 << u"Parlevo Test Mac\n"_s;
        QTest::newRow("from the file") << QStringList() << u"Jo's MacBook Pro\n"_s << 0 << u"Jo's MacBook Pro\n"_s;
        QTest::newRow("from the environment")
            << QStringList{ u"PARLEVO_COMPUTER_NAME=Studio"_s } << u"ignored"_s << 0 << u"Studio\n"_s;
        QTest::newRow("unset") << QStringList{ u"PARLEVO_COMPUTER_NAME="_s } << QString() << 1 << QString();
    }

    void scutilNamesTheMac()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, file);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        if (!file.isEmpty()) {
            // The block's end closes the file, so the name is on disk before scutil reads it.
            QFile f(standins::stateDir(home()) + u"/computer-name"_s);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file.toUtf8());
        }
        const Outcome o = run(u"scutil"_s, { u"--get"_s, u"ComputerName"_s }, env);
        QCOMPARE(o.exitCode, exitCode);
        QCOMPARE(o.out, out);
    }

private:
    std::optional<QTemporaryDir> m_home;
    // The folder of the installed programs, as install() returned it; empty means the installation
    // failed.
    QString m_path;
};

QTEST_GUILESS_MAIN(TestOpenStandin)
#include "tst_open_standin.moc"
