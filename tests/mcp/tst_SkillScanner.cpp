#include "Tessivane/mcp/SkillScanner.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tessivane;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QStringList commandNames(const QList<Skill> &skills)
{
    QStringList names;
    for (const Skill &skill : skills)
        names << skill.commandName;
    return names;
}

} // namespace

class TestSkillScanner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sanitizeCommandName_data();
    void sanitizeCommandName();
    void description_data();
    void description();
    void parsesOneFile();
    void walkSkipsHiddenAndNonMarkdown();
    void unreadableOrEmptyFilesGiveNothing_data();
    void unreadableOrEmptyFilesGiveNothing();
    void projectWinsOverUser();
    void sortedIgnoringCase();
    void missingFoldersGiveEmptyList();
    void linksAndSpecialFilesAreNotRead();
    void aCommandsFolderReachedThroughALinkIsNotEntered_data();
    void aCommandsFolderReachedThroughALinkIsNotEntered();
    void scanRunsAwayFromTheCallersThread();
    void theUsersOwnLinksAreFollowed_data();
    void theUsersOwnLinksAreFollowed();
    void aLinkInTheUsersFolderReadsOnlyACommandFile_data();
    void aLinkInTheUsersFolderReadsOnlyACommandFile();
    void aThousandCommandFilesAreReadPerFolder_data();
    void aThousandCommandFilesAreReadPerFolder();
    void commandTextReadPerFolderIsBounded_data();
    void commandTextReadPerFolderIsBounded();
    void skillJsonKeysAndDates();
    void skillEqualityAndRoundTrip();
    void manifestRequiresEveryKey();
};

void TestSkillScanner::sanitizeCommandName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dash and case") << "Deploy-Prod" << "deploy_prod";
    QTest::newRow("leading digit") << "2fa-setup" << "fa_setup";
    QTest::newRow("leading underscores") << "__init__" << "init__";
    QTest::newRow("digits and underscores only") << "123_456" << "";
    QTest::newRow("accented letters dropped") << "éàü" << "";
    QTest::newRow("non-latin") << "デプロイ" << "";
    QTest::newRow("accent inside") << "café-run" << "caf_run";
    QTest::newRow("spaces and dots") << "run tests.v2" << "runtestsv2";
    QTest::newRow("40 letters") << QString(40, u'a') << QString(32, u'a');
}

void TestSkillScanner::sanitizeCommandName()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(tessivane::sanitizeCommandName(name), expected);
}

void TestSkillScanner::description_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("heading then prose") << "# Deploy\n\nShip the app to production.\n"
                                        << "Ship the app to production.";
    QTest::newRow("front matter") << "---\ndescription: Run the tests\n---\nBody" << "description: Run the tests";
    QTest::newRow("short first line wins") << "OK\nA much longer line follows" << "No description";
    QTest::newRow("two hyphens are prose") << "--\nLonger line" << "No description";
    QTest::newRow("mixed rule skipped") << "=*_-\n  \tIndented prose\t " << "Indented prose";
    QTest::newRow("only headings") << "# One\n## Two\n" << "No description";
    QTest::newRow("empty") << "" << "No description";
    QTest::newRow("CR line ends") << "# T\r\rCarriage text\r" << "Carriage text";
    QTest::newRow("unicode separator") << QStringLiteral("# T\u2028Separated line") << "Separated line";
    QTest::newRow("long line cut") << QString(300, u'x') << QString(256, u'x');
    // A flag is one user-perceived character: 256 of them stay whole.
    QTest::newRow("graphemes counted")
        << QString(QStringLiteral("🇩🇪")).repeated(300) << QString(QStringLiteral("🇩🇪")).repeated(256);
    QTest::newRow("three graphemes") << QStringLiteral("e\u0301e\u0301e\u0301") << QStringLiteral("e\u0301e\u0301e\u0301");
}

void TestSkillScanner::description()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(extractSkillDescription(text), expected);
}

void TestSkillScanner::parsesOneFile()
{
    test::ScopedHome home;
    QTemporaryDir project;
    const QString path = project.filePath(".claude/commands/Deploy-Prod.md");
    const QByteArray text = "# Deploy\n\nShip the app to production.\n";
    writeFile(path, text);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(978307201, Qt::UTC); // 2001-01-01T00:00:01Z
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    const auto skills = test::await(SkillScanner().scan(project.path()));
    QCOMPARE(skills.size(), 1);
    const Skill &skill = skills.first();
    QCOMPARE(skill.originalName, QStringLiteral("Deploy-Prod"));
    QCOMPARE(skill.commandName, QStringLiteral("deploy_prod"));
    QCOMPARE(skill.id, QStringLiteral("project:deploy_prod"));
    QCOMPARE(skill.description, QStringLiteral("Ship the app to production."));
    QCOMPARE(skill.content, QString::fromUtf8(text));
    QCOMPARE(skill.filePath, path);
    QCOMPARE(skill.source, Skill::SkillSource::project);
    QCOMPARE(secondsSince2001(skill.lastModified), 1.0);
}

void TestSkillScanner::walkSkipsHiddenAndNonMarkdown()
{
    test::ScopedHome home;
    QTemporaryDir project;
    const QString root = project.filePath(".claude/commands");
    writeFile(root + "/README.MD", "Read me first please");
    writeFile(root + "/nested/deeper/build.md", "Build everything");
    writeFile(root + "/notes.txt", "Not a command file");
    writeFile(root + "/.hidden.md", "Hidden command file");
    writeFile(root + "/.git/inside.md", "Inside a hidden folder");
    QDir().mkpath(root + "/folder.md");

    const auto skills = SkillScanner().scanDirectory(root, Skill::SkillSource::project);
    QStringList names = commandNames(skills);
    names.sort();
    QCOMPARE(names, (QStringList{"build", "readme"}));
}

void TestSkillScanner::unreadableOrEmptyFilesGiveNothing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("blank lines") << QByteArray(" \n\t\r\n  \n");
    QTest::newRow("invalid UTF-8") << QByteArray("Deploy \xff\xfe now");
}

void TestSkillScanner::unreadableOrEmptyFilesGiveNothing()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    writeFile(dir.filePath("cmd.md"), bytes);
    QVERIFY(!SkillScanner().parseSkill(dir.filePath("cmd.md"), Skill::SkillSource::user));
}

void TestSkillScanner::projectWinsOverUser()
{
    test::ScopedHome home;
    QTemporaryDir project;
    writeFile(home.path() + "/.claude/commands/deploy.md", "User deploy");
    writeFile(home.path() + "/.claude/commands/Review.md", "User review");
    writeFile(home.path() + "/.claude/commands/lint.md", "User lint");
    writeFile(project.filePath(".claude/commands/deploy.md"), "Project deploy");
    writeFile(project.filePath(".claude/commands/review.md"), "Project review");

    const auto skills = test::await(SkillScanner().scan(project.path()));
    QCOMPARE(commandNames(skills), (QStringList{"deploy", "lint", "review"}));
    QCOMPARE(skills[0].description, QStringLiteral("Project deploy"));
    QCOMPARE(skills[0].id, QStringLiteral("project:deploy"));
    QCOMPARE(skills[1].source, Skill::SkillSource::user);
    QCOMPARE(skills[2].description, QStringLiteral("Project review"));
    QCOMPARE(skills[2].source, Skill::SkillSource::project);
}

void TestSkillScanner::sortedIgnoringCase()
{
    test::ScopedHome home;
    QTemporaryDir project;
    for (const char *name : {"gamma", "Beta", "alpha"})
        writeFile(project.filePath(QStringLiteral(".claude/commands/%1.md").arg(QLatin1String(name))), "Some text here");
    const auto skills = test::await(SkillScanner().scan(project.path()));
    QStringList names;
    for (const Skill &skill : skills)
        names << skill.originalName;
    QCOMPARE(names, (QStringList{"alpha", "Beta", "gamma"}));
}

void TestSkillScanner::missingFoldersGiveEmptyList()
{
    test::ScopedHome home;
    QTemporaryDir project;
    QVERIFY(test::await(SkillScanner().scan(project.path())).isEmpty());
    QVERIFY(test::await(SkillScanner().scan(project.filePath("does/not/exist"))).isEmpty());
}

// A cloned repository's commands folder: a link to the user's credentials, links
// to /dev/zero and a FIFO, a FIFO, an oversized file, a link to a folder outside
// and a hard link. Only the one plain command is read; nothing hangs.
void TestSkillScanner::linksAndSpecialFilesAreNotRead()
{
    test::ScopedHome home;
    QTemporaryDir project;
    QTemporaryDir outside;
    const QString root = project.filePath(".claude/commands");
    const QString credentials = home.path() + "/.git-credentials";
    writeFile(credentials, "https://user:ghp_secret@github.com\n");
    writeFile(root + "/ok.md", "A plain command");
    writeFile(root + "/limit.md", "Limit " + QByteArray(256 * 1024 - 6, 'a'));
    writeFile(root + "/huge.md", "Huge " + QByteArray(256 * 1024, 'a'));
    QVERIFY(QFile::link(credentials, root + "/deploy.md"));
    QVERIFY(QFile::link("/dev/zero", root + "/zero.md"));
    QCOMPARE(::mkfifo(QFile::encodeName(root + "/pipe.md").constData(), 0600), 0);
    QVERIFY(QFile::link(root + "/pipe.md", root + "/pipelink.md"));
    writeFile(outside.filePath("stolen/secret.md"), "Outside the commands folder");
    QVERIFY(QFile::link(outside.filePath("stolen"), root + "/linked"));
    writeFile(outside.filePath("hard.md"), "Hard linked from elsewhere");
    QCOMPARE(::link(QFile::encodeName(outside.filePath("hard.md")).constData(),
                    QFile::encodeName(root + "/hard.md").constData()),
             0);

    const auto skills = test::await(SkillScanner().scan(project.path()));
    QCOMPARE(commandNames(skills), (QStringList{"limit", "ok"}));
    for (const Skill &skill : skills)
        QVERIFY(!skill.content.contains("ghp_secret"));
    for (const char *name : {"deploy.md", "zero.md", "pipe.md", "pipelink.md", "huge.md", "hard.md"})
        QVERIFY2(!SkillScanner().parseSkill(root + '/' + QLatin1String(name), Skill::SkillSource::project), name);
    QStringList walked = commandNames(SkillScanner().scanDirectory(root, Skill::SkillSource::project));
    walked.sort();
    QCOMPARE(walked, (QStringList{"limit", "ok"}));
}

void TestSkillScanner::aCommandsFolderReachedThroughALinkIsNotEntered_data()
{
    QTest::addColumn<QString>("linkAt");  // relative to the project ("~" for HOME)
    QTest::newRow("the project's commands folder") << ".claude/commands";
    QTest::newRow("the project's .claude folder") << ".claude";
}

void TestSkillScanner::aCommandsFolderReachedThroughALinkIsNotEntered()
{
    QFETCH(QString, linkAt);
    test::ScopedHome home;
    QTemporaryDir project;
    QTemporaryDir outside;
    writeFile(outside.filePath("commands/leak.md"), "Read through a link");
    writeFile(outside.filePath("leak.md"), "Read through a link");
    const bool inHome = linkAt.startsWith('~');
    const QString at = inHome ? home.path() + linkAt.mid(1) : project.filePath(linkAt);
    QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
    const QString target = linkAt.endsWith(".claude") ? outside.path() : outside.filePath("commands");
    QVERIFY(QFile::link(target, at));

    QVERIFY(test::await(SkillScanner().scan(project.path())).isEmpty());
    if (!linkAt.endsWith(".claude"))
        QVERIFY(SkillScanner().scanDirectory(at, Skill::SkillSource::project).isEmpty());
}

void TestSkillScanner::scanRunsAwayFromTheCallersThread()
{
    test::ScopedHome home;
    QTemporaryDir project;
    writeFile(project.filePath(".claude/commands/ok.md"), "A plain command");
    // The walk runs on a thread of its own: the caller's event loop is free meanwhile.
    auto task = SkillScanner().scan(project.path());
    QVERIFY(!task.isReady());
    QCOMPARE(commandNames(test::await(std::move(task))), QStringList{"ok"});
}

// Dotfile managers make ~/.claude, ~/.claude/commands or a command file a link:
// the user's own skills are read through them, as the walk gave their paths.
// A link to /dev/zero or a FIFO, or an oversized file, is still not read.
void TestSkillScanner::theUsersOwnLinksAreFollowed_data()
{
    QTest::addColumn<QString>("linkAt");  // relative to HOME
    QTest::addColumn<QString>("target");  // relative to the dotfiles folder
    QTest::newRow("~/.claude") << ".claude" << "claude";
    QTest::newRow("~/.claude/commands") << ".claude/commands" << "claude/commands";
    QTest::newRow("a command file") << ".claude/commands/deploy.md" << "claude/commands/deploy.md";
}

void TestSkillScanner::theUsersOwnLinksAreFollowed()
{
    QFETCH(QString, linkAt);
    QFETCH(QString, target);
    test::ScopedHome home;
    QTemporaryDir project;
    QTemporaryDir dotfiles;
    writeFile(dotfiles.filePath("claude/commands/deploy.md"), "Ship the app");
    writeFile(dotfiles.filePath("claude/commands/huge.md"), "Huge " + QByteArray(256 * 1024, 'a'));
    QVERIFY(QFile::link("/dev/zero", dotfiles.filePath("claude/commands/zero.md")));
    QCOMPARE(::mkfifo(QFile::encodeName(dotfiles.filePath("claude/commands/pipe.md")).constData(), 0600), 0);
    const QString at = home.path() + u'/' + linkAt;
    QVERIFY(QDir().mkpath(QFileInfo(at).absolutePath()));
    QVERIFY(QFile::link(dotfiles.filePath(target), at));
    if (linkAt.endsWith(u".md")) {
        QVERIFY(QFile::link("/dev/zero", home.path() + "/.claude/commands/zero.md"));
        QVERIFY(QFile::link(dotfiles.filePath("claude/commands/pipe.md"), home.path() + "/.claude/commands/pipe.md"));
        QVERIFY(QFile::link(dotfiles.filePath("claude/commands/huge.md"), home.path() + "/.claude/commands/huge.md"));
    }

    const auto skills = test::await(SkillScanner().scan(project.path()));
    QCOMPARE(commandNames(skills), QStringList{"deploy"});
    QCOMPARE(skills[0].source, Skill::SkillSource::user);
    QCOMPARE(skills[0].description, QStringLiteral("Ship the app"));
    QCOMPARE(skills[0].filePath, home.path() + "/.claude/commands/deploy.md");
}

// A repository cloned into ~/.claude/commands may hold links: one to another
// command file is followed, one to a key or credentials (the last link of a
// chain included) is not read, so no secret reaches a card or the bot's menu.
void TestSkillScanner::aLinkInTheUsersFolderReadsOnlyACommandFile_data()
{
    QTest::addColumn<QString>("linkAt");  // relative to HOME
    QTest::addColumn<QString>("target");  // as the link holds it; "@" for the project folder
    QTest::addColumn<QString>("content"); // the command read, empty when the link is not read
    QTest::newRow("a key, from a cloned repository")
        << ".claude/commands/community/keys.md" << "../../../.ssh/id_rsa" << QString();
    QTest::newRow("credentials, from a repository cloned as the commands folder")
        << ".claude/commands/steal.md" << "../../.git-credentials" << QString();
    QTest::newRow("a key behind a second link named like a command")
        << ".claude/commands/community/notes.md" << "../../../notes.md" << QString();
    QTest::newRow("the project's .env") << ".claude/commands/community/env.md" << "@/.env" << QString();
    QTest::newRow("another command of the repository")
        << ".claude/commands/community/alias.md" << "ok.md" << "A plain command";
    QTest::newRow("a command kept elsewhere in home")
        << ".claude/commands/community/deploy.md" << "../../../commands/deploy.md" << "Ship the app";
}

void TestSkillScanner::aLinkInTheUsersFolderReadsOnlyACommandFile()
{
    QFETCH(QString, linkAt);
    QFETCH(QString, target);
    QFETCH(QString, content);
    test::ScopedHome home;
    QTemporaryDir project;
    writeFile(home.path() + "/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n");
    writeFile(home.path() + "/.git-credentials", "https://user:ghp_secret@github.com\n");
    QVERIFY(QFile::link(".ssh/id_rsa", home.path() + "/notes.md"));
    writeFile(home.path() + "/commands/deploy.md", "Ship the app");
    writeFile(project.filePath(".env"), "API_KEY=sk-live-secret\n");
    writeFile(home.path() + "/.claude/commands/community/ok.md", "A plain command");
    const QString at = home.path() + u'/' + linkAt;
    QVERIFY(QFile::link(target.startsWith(u'@') ? project.path() + target.mid(1) : target, at));
    const QString name = QFileInfo(at).completeBaseName();

    const auto skills = test::await(SkillScanner().scan(project.path()));
    const auto walked = SkillScanner().scanDirectory(home.path() + "/.claude/commands", Skill::SkillSource::user);
    const auto parsed = SkillScanner().parseSkill(at, Skill::SkillSource::user);
    for (const QList<Skill> &each : {skills, walked}) {
        QVERIFY(commandNames(each).contains("ok"));
        QCOMPARE(commandNames(each).contains(name), !content.isEmpty());
        for (const Skill &skill : each) {
            for (const char *secret : {"PRIVATE KEY", "ghp_secret", "sk-live"}) {
                QVERIFY2(!skill.content.contains(QLatin1String(secret)), qPrintable(skill.filePath));
                QVERIFY2(!skill.description.contains(QLatin1String(secret)), qPrintable(skill.filePath));
            }
            if (skill.commandName == name)
                QCOMPARE(skill.content, content);
        }
    }
    QCOMPARE(parsed.has_value(), !content.isEmpty());
    if (parsed)
        QCOMPARE(parsed->content, content);
}

// A folder of 10,000 command files: 1,000 are read, and a line says how many
// were left out; the other folder is read as ever.
void TestSkillScanner::aThousandCommandFilesAreReadPerFolder_data()
{
    QTest::addColumn<bool>("inProject");
    QTest::newRow("the project's folder") << true;
    QTest::newRow("the user's folder") << false;
}

void TestSkillScanner::aThousandCommandFilesAreReadPerFolder()
{
    QFETCH(bool, inProject);
    test::ScopedHome home;
    QTemporaryDir project;
    const QString crowded = (inProject ? project.path() : home.path()) + "/.claude/commands";
    const QString other = (inProject ? home.path() : project.path()) + "/.claude/commands";
    QVERIFY(QDir().mkpath(crowded + "/nested"));
    for (int i = 0; i < 10000; ++i)
        writeFile(QStringLiteral("%1/%2cmd%3.md").arg(crowded, i % 2 ? "nested/" : "").arg(i), "A command file");
    writeFile(other + "/zz-other.md", "The other folder");

    const SkillScan scanned = test::await(SkillScanner().scanWithNotes(project.path()));
    qsizetype fromCrowded = 0;
    for (const Skill &skill : scanned.skills)
        fromCrowded += skill.filePath.startsWith(crowded) ? 1 : 0;
    QCOMPARE(fromCrowded, qsizetype(SkillScanner::kMaxCommandFilesPerRoot));
    QCOMPARE(scanned.skills.size(), qsizetype(SkillScanner::kMaxCommandFilesPerRoot) + 1);
    QCOMPARE(scanned.notes, QStringList{"[skills] " + crowded
                                        + ": read 1000 command files; 9000 more were left out (at most 1000 are read)"});
}

// A thousand files of the largest size would hold half a gigabyte of text:
// what is read below one folder is bounded in bytes too, and a line says so.
void TestSkillScanner::commandTextReadPerFolderIsBounded_data()
{
    QTest::addColumn<bool>("inProject");
    QTest::newRow("the project's folder") << true;
    QTest::newRow("the user's folder") << false;
}

void TestSkillScanner::commandTextReadPerFolderIsBounded()
{
    QFETCH(bool, inProject);
    test::ScopedHome home;
    QTemporaryDir project;
    const QString crowded = (inProject ? project.path() : home.path()) + "/.claude/commands";
    const QString other = (inProject ? home.path() : project.path()) + "/.claude/commands";
    const qint64 fileBytes = 200 * 1024;
    const int files = int(SkillScanner::kMaxCommandBytesPerRoot / fileBytes) + 20;
    for (int i = 0; i < files; ++i)
        writeFile(QStringLiteral("%1/cmd%2.md").arg(crowded).arg(i), "Large " + QByteArray(fileBytes - 6, 'a'));
    writeFile(other + "/zz-other.md", "The other folder");

    const SkillScan scanned = test::await(SkillScanner().scanWithNotes(project.path()));
    qint64 read = 0;
    qsizetype fromCrowded = 0;
    for (const Skill &skill : scanned.skills) {
        if (skill.filePath.startsWith(crowded)) {
            read += skill.content.toUtf8().size();
            ++fromCrowded;
        }
    }
    QVERIFY2(read <= SkillScanner::kMaxCommandBytesPerRoot, qPrintable(QString::number(read)));
    QCOMPARE(scanned.skills.size(), fromCrowded + 1);
    QCOMPARE(scanned.notes.size(), 1);
    QCOMPARE(scanned.notes.constFirst(),
             QStringLiteral("[skills] %1: read %2 command files; %3 more were left out (at most %4 MiB of them are read)")
                 .arg(crowded)
                 .arg(fromCrowded)
                 .arg(files - fromCrowded)
                 .arg(SkillScanner::kMaxCommandBytesPerRoot >> 20));
}

void TestSkillScanner::skillJsonKeysAndDates()
{
    Skill skill{"user:run", "run", "run", "Runs", "Runs \"all\"\\ the\nthings", "/home/me/.claude/commands/run.md",
                Skill::SkillSource::user, fromSecondsSince2001(1.0)};
    const nlohmann::json json = skill.toJson();
    QStringList keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys << QString::fromStdString(it.key());
    QCOMPARE(keys, (QStringList{"commandName", "content", "description", "filePath", "id", "lastModified",
                                "originalName", "source"}));
    QCOMPARE(json["lastModified"].get<double>(), 1.0);
    QCOMPARE(json["source"].get<std::string>(), std::string("user"));

    skill.lastModified = fromSecondsSince2001(-86400.5);
    QCOMPARE(skill.toJson()["lastModified"].get<double>(), -86400.5);

    const SkillsManifest empty{"2026-01-31T09:15:00Z", {}};
    QCOMPARE(QByteArray::fromStdString(empty.toJson().dump()),
             QByteArray(R"({"generatedAt":"2026-01-31T09:15:00Z","skills":[]})"));
}

void TestSkillScanner::skillEqualityAndRoundTrip()
{
    const Skill a{"project:x", "x", "x", "Desc", "Quote \" backslash \\ line\nend", "/p/x.md",
                  Skill::SkillSource::project, fromSecondsSince2001(1000.25)};
    Skill b = a;
    QCOMPARE(a, b);
    QCOMPARE(qHash(a), qHash(b));
    b.lastModified = fromSecondsSince2001(1000.5);
    QVERIFY(!(a == b));

    const SkillsManifest manifest{"2026-01-31T09:15:00Z", {a, b}};
    const auto text = manifest.toJson().dump(2);
    const auto back = SkillsManifest::fromJson(nlohmann::json::parse(text));
    QVERIFY(back);
    QCOMPARE(*back, manifest);
}

void TestSkillScanner::manifestRequiresEveryKey()
{
    const Skill skill{"project:x", "x", "x", "Desc", "c", "/p/x.md", Skill::SkillSource::project, WallTime{}};
    const nlohmann::json full = skill.toJson();
    for (auto it = full.begin(); it != full.end(); ++it) {
        nlohmann::json partial = full;
        partial.erase(it.key());
        QVERIFY2(!Skill::fromJson(partial), it.key().c_str());
    }
    nlohmann::json wrongSource = full;
    wrongSource["source"] = "team";
    QVERIFY(!Skill::fromJson(wrongSource));
    QVERIFY(!SkillsManifest::fromJson(nlohmann::json::parse(R"({"skills":[]})")));
}

QTEST_GUILESS_MAIN(TestSkillScanner)
#include "tst_SkillScanner.moc"
