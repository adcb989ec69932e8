// The desktop entry the run command installs for "tessivane:" links, read by the
// desktop's own tools: desktop-file-validate checks it, and GLib's launcher (as a
// browser hands a link to the desktop) starts what it names, whatever the
// characters in the folder the app was built in.
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The macro must expand to a quoted string literal, because the compiler joins it to the script's
// path.
const QString kInstaller = QStringLiteral(TESSIVANE_SOURCE_DIR "/scripts/install-desktop-entry.sh");

// A code of -1 with empty output is what a program leaves that could not be started or ran past
// the time limit, so a check for 0 also covers those cases.
struct Run {
    int code = -1;
    QByteArray output;
};

// With `outputFile`, what it and what it starts print goes there, as a desktop
// session's launches go to its log (a pipe would close under them).
Run run(const QString &program, const QStringList &args, const QProcessEnvironment &environment,
        const QString &outputFile = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Error text lands in the same output as normal text, so a failed QVERIFY2 can show what the
    // program complained about.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(program, args);
    // False comes back both after 30 seconds and when the program could not be started. Leaving
    // here destroys the QProcess, which kills a child that is still running.
    if (!process.waitForFinished(30000))
        return {};
    // The exit code means something only after a normal exit, so a crash is reported as -1. With
    // an output file, readAll() has nothing to return and the output stays empty.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

} // namespace

// Each test points HOME and XDG_DATA_HOME into its own temporary folder, so the installer writes
// there and the desktop entries of whoever runs the tests stay untouched.
class TestDesktopEntry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linkStartsTheBuiltApp_data();
    void linkStartsTheBuiltApp();
    void pathWithALineBreakIsRefused();
    void copyStartedByALinkGetsABackend();
};

void TestDesktopEntry::linkStartsTheBuiltApp_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("launchable"); // GLib checks the program before undoing "%%"
    QTest::newRow("plain") << QStringLiteral("build") << true;
    QTest::newRow("space") << QStringLiteral("my build") << true;
    QTest::newRow("backslash") << QStringLiteral("back\\slash") << true;
    QTest::newRow("double quote") << QStringLiteral("say \"hi\"") << true;
    // If any step handed this name to a shell unquoted, `id` would run and the path would no
    // longer match; "$HOME" in the next row checks the same for variables.
    QTest::newRow("backtick") << QStringLiteral("run`id`") << true;
    QTest::newRow("dollar") << QStringLiteral("$HOME") << true;
    QTest::newRow("single quote") << QStringLiteral("it's") << true;
    QTest::newRow("tab") << QStringLiteral("a\tb") << true;
    QTest::newRow("all at once") << QStringLiteral("x \\$\"`'\\") << true;
    // In an Exec line "%u" stands for the link, so a literal percent sign has to be written as
    // "%%". This row ends after validation.
    QTest::newRow("percent") << QStringLiteral("100%u") << false;
}

void TestDesktopEntry::linkStartsTheBuiltApp()
{
    QFETCH(QString, folder);
    QFETCH(bool, launchable);
    QTemporaryDir root;
    const QString dir = root.filePath(folder);
    QVERIFY(QDir().mkpath(dir));
    // The "app" writes down how it was started.
    const QString record = root.filePath(QStringLiteral("started.txt"));
    const QString app = dir + QStringLiteral("/tessivane");
    QFile script(app);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // $0 and each argument get a line of their own. The record lies in the root and not in the odd
    // folder, so the quote in "it's" cannot end the quoted path inside the script.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + QFile::encodeName(record) + "'\n");
    // Closing writes out the buffered text; Linux also refuses to execute a file that is still
    // open for writing.
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("HOME"), root.path());
    const Run installed = run(kInstaller, {app}, environment);
    QVERIFY2(installed.code == 0, installed.output.constData());
    const QString entry = root.filePath(QStringLiteral("data/applications/tessivane.desktop"));
    QVERIFY(QFile::exists(entry));

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    QVERIFY(!validator.isEmpty());
    const Run validated = run(validator, {entry}, environment);
    // The validator can print warnings and still exit with 0, so silence is required as well.
    QVERIFY2(validated.code == 0 && validated.output.trimmed().isEmpty(), validated.output.constData());
    if (!launchable)
        return;

    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    QVERIFY(!gio.isEmpty());
    const QString link = QStringLiteral("tessivane://auth-callback?code=abc");
    const Run launched = run(gio, {QStringLiteral("launch"), entry, link}, environment);
    QVERIFY2(launched.code == 0, launched.output.constData());
    // The file is read anew at each call, and one that does not exist yet counts as empty text.
    const auto started = [&] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The launcher may return before the app has written its record, hence the polling. Two line
    // feeds mean that both the program's path and the link are there; ">=" lets a surplus argument
    // through to the exact comparison below, which then shows it.
    QTRY_VERIFY(started().count(u'\n') >= 2);
    QCOMPARE(started(), app + u'\n' + link + u'\n');
}

// A desktop entry is read line by line, so a path copied with its line break would turn
// "Exec=/bin/false/tessivane" into a line of its own and name another program.
void TestDesktopEntry::pathWithALineBreakIsRefused()
{
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("a\nExec=/bin/false"));
    QVERIFY(QDir().mkpath(dir));
    QFile app(dir + QStringLiteral("/tessivane"));
    // The file has to exist, or the installer could refuse the path merely because nothing is
    // there.
    QVERIFY(app.open(QIODevice::WriteOnly));
    app.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("HOME"), root.path());
    const Run installed = run(kInstaller, {app.fileName()}, environment);
    // A timeout would also give a nonzero code, so the message is checked too: it shows that the
    // line break was the reason.
    QVERIFY(installed.code != 0);
    QVERIFY(installed.output.contains("line break"));
    QVERIFY(!QFile::exists(root.filePath(QStringLiteral("data/applications/tessivane.desktop"))));
}

void TestDesktopEntry::copyStartedByALinkGetsABackend()
{
    // The entry the run command installs starts the app through the launcher: with
    // no backend configured, the copy a browser starts gets a stand-in of its own
    // that answers while it runs.
    QTemporaryDir root;
    const QString record = root.filePath(QStringLiteral("started.txt"));
    const QString app = root.filePath(QStringLiteral("tessivane"));
    QFile script(app);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The record is written under a ".part" name and then renamed, so the polling below cannot
    // read half of it. The group's status is that of node, its last command, so the rename happens
    // only if node succeeded in asking the backend.
    script.write("#!/bin/sh\n{ printf '%s\\n' \"$1\" \"$SUPABASE_ANON_KEY\"; "
                 "node -e \"fetch(process.env.SUPABASE_URL + '/auth/v1/user').then(r => console.log(r.status))\"; } > '"
                 + QFile::encodeName(record) + ".part' && mv '" + QFile::encodeName(record) + ".part' '"
                 + QFile::encodeName(record) + "'\n");
    script.close();
    script.setPermissions(script.permissions() | QFile::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("HOME"), root.path());
    environment.remove(QStringLiteral("SUPABASE_URL"));
    environment.remove(QStringLiteral("SUPABASE_ANON_KEY"));
    // Here the entry names launch.sh and not the app; this variable tells the launcher to start
    // the recording script.
    environment.insert(QStringLiteral("TESSIVANE_APP"), app);
    const Run installed =
        run(kInstaller, {QStringLiteral(TESSIVANE_SOURCE_DIR "/scripts/launch.sh")}, environment);
    QVERIFY2(installed.code == 0, installed.output.constData());

    const QString entry = root.filePath(QStringLiteral("data/applications/tessivane.desktop"));
    const QString link = QStringLiteral("tessivane://auth-callback?code=abc");
    const Run launched = run(QStandardPaths::findExecutable(QStringLiteral("gio")),
                             {QStringLiteral("launch"), entry, link}, environment, root.filePath(QStringLiteral("session.log")));
    QVERIFY2(launched.code == 0, launched.output.constData());
    const auto started = [&] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!started().isEmpty(), 20000);
    // The link, the stand-in's key, and its answer to a request without a session.
    QCOMPARE(started(), link + QStringLiteral("\nstand-in-anon-key\n401\n"));
}

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_DesktopEntry.moc"
