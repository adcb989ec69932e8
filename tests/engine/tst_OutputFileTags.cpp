#include "Tessivane/engine/OutputFileTags.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

using namespace tessivane;

namespace {

// Project folders must lie outside the temporary folders, which are allowed anyway.
std::unique_ptr<QTemporaryDir> projectRoot()
{
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/var/tmp/tessivane-files-XXXXXX"));
    if (!dir->isValid())
        dir = std::make_unique<QTemporaryDir>(QStringLiteral(TESSIVANE_BINARY_DIR "/files-XXXXXX"));
    return dir;
}

} // namespace

class TestOutputFileTags : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fencedRanges_data();
    void fencedRanges();
    void parse_data();
    void parse();
    void screenshotRequests_data();
    void screenshotRequests();
    void validate_data();
    void validate();
    void sizeLimit();
    void symlinks();
    void rootAndHomeHoldNothing();
    void sendReadsOnlyWhatWasChecked_data();
    void sendReadsOnlyWhatWasChecked();
};

void TestOutputFileTags::fencedRanges_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("bounds"); // begin, end pairs
    QTest::newRow("empty") << QString() << QList<int>{};
    QTest::newRow("no fence") << QStringLiteral("a\nb") << QList<int>{};
    QTest::newRow("closed backticks") << QStringLiteral("x\n```sh\ncode\n```\ny") << QList<int>{2, 17};
    QTest::newRow("indented open") << QStringLiteral("  ```\nc\n```") << QList<int>{0, 11};
    QTest::newRow("tilde fence") << QStringLiteral("~~~\n```\n~~~\n") << QList<int>{0, 12};
    QTest::newRow("four backticks close three") << QStringLiteral("```\nc\n````\nafter") << QList<int>{0, 11};
    QTest::newRow("open at end runs to end") << QStringLiteral("text\n```") << QList<int>{5, 8};
    QTest::newRow("two blocks") << QStringLiteral("```\na\n```\nb\n```\nc\n```") << QList<int>{0, 10, 12, 21};
}

void TestOutputFileTags::fencedRanges()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, bounds);
    std::vector<TextRange> expected;
    for (int i = 0; i + 1 < bounds.size(); i += 2)
        expected.push_back({bounds[i], bounds[i + 1]});
    QCOMPARE(fencedCodeBlockRanges(text), expected);
}

void TestOutputFileTags::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("one tag") << QStringLiteral("Here it is <file>out/report.pdf</file>") << QStringLiteral("Here it is")
                             << QStringList{QStringLiteral("out/report.pdf")};
    QTest::newRow("trimmed path") << QStringLiteral("<file>\n  my file.txt \n</file>") << QString()
                                  << QStringList{QStringLiteral("my file.txt")};
    QTest::newRow("blank tag removed") << QStringLiteral("a<file>  </file>b") << QStringLiteral("ab") << QStringList{};
    QTest::newRow("fenced tag stays") << QStringLiteral("```\n<file>x</file>\n```\n<file>y</file>")
                                      << QStringLiteral("```\n<file>x</file>\n```")
                                      << QStringList{QStringLiteral("y")};
    QTest::newRow("closing tag found by position")
        << QStringLiteral("<file>a</file> <file>b <file>c</file>x") << QStringLiteral("x")
        << QStringList{QStringLiteral("a"), QStringLiteral("b <file>c")};
    QTest::newRow("really unclosed") << QStringLiteral("x <file>a") << QStringLiteral("x <file>a") << QStringList{};
    QTest::newRow("blank lines collapse") << QStringLiteral("\n\na\n\n\n\nb\n\n") << QStringLiteral("a\n\nb")
                                          << QStringList{};
    QTest::newRow("duplicates kept") << QStringLiteral("<file>a</file><file>a</file>") << QString()
                                     << QStringList{QStringLiteral("a"), QStringLiteral("a")};
    QTest::newRow("case sensitive") << QStringLiteral("<FILE>a</FILE>") << QStringLiteral("<FILE>a</FILE>")
                                    << QStringList{};
}

void TestOutputFileTags::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, content);
    QFETCH(QStringList, paths);
    const FileParseResult result = parseFileTags(text);
    QCOMPARE(result.textContent, content);
    QCOMPARE(result.filePaths, paths);
}

void TestOutputFileTags::screenshotRequests_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << QStringLiteral("plain") << QStringLiteral("plain") << 0;
    QTest::newRow("both forms, nothing else touched")
        << QStringLiteral("a <screenshot/> b\n\n\n\n<screenshot></screenshot>c")
        << QStringLiteral("a  b\n\n\n\nc") << 2;
    QTest::newRow("an example in a code block stays")
        << QStringLiteral("Use:\n```\n<screenshot/>\n```\n<screenshot/>")
        << QStringLiteral("Use:\n```\n<screenshot/>\n```\n") << 1;
    QTest::newRow("block left open runs to the end")
        << QStringLiteral("<screenshot/>\n~~~\n<screenshot/>") << QStringLiteral("\n~~~\n<screenshot/>") << 1;
    // Taking the tag out makes a fence marker of the backticks around it, so the
    // later tag is inside a block.
    QTest::newRow("a removal that opens a block")
        << QStringLiteral("``<screenshot/>`\n<screenshot/>") << QStringLiteral("```\n<screenshot/>") << 1;
}

void TestOutputFileTags::screenshotRequests()
{
    QFETCH(QString, reply);
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(removeScreenshotTags(reply), (ScreenshotTagScan{text, count}));
}

void TestOutputFileTags::validate_data()
{
    QTest::addColumn<QString>("path"); // {p} = project folder
    QTest::addColumn<int>("error");    // -1 = ok
    using Kind = FileValidationError::Kind;
    QTest::newRow("relative file") << "a.txt" << -1;
    QTest::newRow("dot dot inside") << "x/../a.txt" << -1;
    QTest::newRow("absolute inside") << "{p}/a.txt" << -1;
    QTest::newRow("escape with dot dot") << "../secret" << int(Kind::outsideProjectDir);
    QTest::newRow("sibling with same prefix") << "{p}2/file" << int(Kind::outsideProjectDir);
    QTest::newRow("system file") << "/etc/passwd" << int(Kind::outsideProjectDir);
    QTest::newRow("missing") << "nope.txt" << int(Kind::fileNotFound);
    QTest::newRow("folder") << "sub" << int(Kind::isDirectory);
    QTest::newRow("tilde is a folder name") << "~/notes.txt" << int(Kind::fileNotFound);
    QTest::newRow("missing under tmp") << "/tmp/tessivane-surely-missing-file" << int(Kind::fileNotFound);
}

void TestOutputFileTags::validate()
{
    QFETCH(QString, path);
    QFETCH(int, error);
    const auto root = projectRoot();
    const QString project = root->filePath(QStringLiteral("p"));
    QVERIFY(QDir().mkpath(project + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(project + QStringLiteral("/x")));
    QFile file(project + QStringLiteral("/a.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    QDir().mkpath(project + QStringLiteral("2"));

    const auto result = validateFilePath(QString(path).replace(QStringLiteral("{p}"), project), project);
    if (error < 0) {
        QVERIFY2(result.has_value(), result ? "" : qPrintable(result.error().userMessage()));
        QCOMPARE(*result, QFileInfo(project + QStringLiteral("/a.txt")).canonicalFilePath());
    } else {
        QVERIFY(!result.has_value());
        QCOMPARE(int(result.error().kind()), error);
        QVERIFY(!result.error().userMessage().isEmpty());
    }
}

void TestOutputFileTags::sizeLimit()
{
    QTemporaryDir project;
    const QString exact = project.filePath(QStringLiteral("exact.bin"));
    const QString over = project.filePath(QStringLiteral("over.bin"));
    for (const auto &[path, size] : {std::pair{exact, kMaxDocumentUploadBytes}, std::pair{over, kMaxDocumentUploadBytes + 1}}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(qint64(size))); // sparse: no 50 MB written
    }
    QVERIFY(validateFilePath(QStringLiteral("exact.bin"), project.path()).has_value());
    const auto tooLarge = validateFilePath(QStringLiteral("over.bin"), project.path());
    QVERIFY(!tooLarge);
    QCOMPARE(tooLarge.error().kind(), FileValidationError::Kind::tooLarge);
    QCOMPARE(tooLarge.error().userMessage(), QStringLiteral("File is too large (52MB). Telegram's limit is 50MB."));
}

void TestOutputFileTags::symlinks()
{
    const auto holder = projectRoot();
    QTemporaryDir &root = *holder;
    const QString project = root.filePath(QStringLiteral("p"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    QDir().mkpath(project);
    QDir().mkpath(outside);
    QFile secret(outside + QStringLiteral("/secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.close();
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), project + QStringLiteral("/link.txt")));
    const auto escaped = validateFilePath(QStringLiteral("link.txt"), project);
    QVERIFY(!escaped);
    QCOMPARE(escaped.error().kind(), FileValidationError::Kind::symlinkEscape);

    // A project reached through a link of its own still holds its files.
    QVERIFY(QFile::link(project, root.filePath(QStringLiteral("alias"))));
    QFile inside(project + QStringLiteral("/in.txt"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    const auto viaAlias = validateFilePath(QStringLiteral("in.txt"), root.filePath(QStringLiteral("alias")));
    QVERIFY(viaAlias.has_value());
    QCOMPARE(*viaAlias, QFileInfo(project + QStringLiteral("/in.txt")).canonicalFilePath());
}

void TestOutputFileTags::rootAndHomeHoldNothing()
{
    const auto holder = projectRoot();
    const QString home = holder->path();
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    QFile netrc(home + QStringLiteral("/.netrc"));
    QVERIFY(netrc.open(QIODevice::WriteOnly));
    netrc.close();
    QVERIFY(QFile::link(home, holder->path() + QStringLiteral("-alias")));

    const auto fromHome = validateFilePath(QStringLiteral(".netrc"), home);
    const auto fromHomeAlias = validateFilePath(QStringLiteral(".netrc"), holder->path() + QStringLiteral("-alias"));
    const auto fromRoot = validateFilePath(QStringLiteral("etc/passwd"), QStringLiteral("/"));
    const auto tempFromRoot = validateFilePath(QStringLiteral("/tmp"), QStringLiteral("/"));
    QFile::remove(holder->path() + QStringLiteral("-alias"));
    qputenv("HOME", previousHome);

    for (const auto *result : {&fromHome, &fromHomeAlias, &fromRoot}) {
        QVERIFY(!*result);
        QCOMPARE(result->error().kind(), FileValidationError::Kind::outsideProjectDir);
    }
    // The temporary folders stay allowed.
    QVERIFY(!tempFromRoot);
    QCOMPARE(tempFromRoot.error().kind(), FileValidationError::Kind::isDirectory);
}

void TestOutputFileTags::sendReadsOnlyWhatWasChecked_data()
{
    QTest::addColumn<QString>("change"); // made after the check, before the read
    QTest::addColumn<QString>("path");   // as the tag names it
    QTest::addColumn<int>("error");      // -1 = the file's own bytes are read
    using Kind = FileValidationError::Kind;
    QTest::newRow("nothing") << "none" << "sub/deep/report.txt" << -1;
    QTest::newRow("folder swapped for a link out") << "swap folder" << "sub/deep/report.txt" << int(Kind::symlinkEscape);
    QTest::newRow("upper folder swapped for a link out") << "swap upper" << "sub/deep/report.txt" << int(Kind::symlinkEscape);
    QTest::newRow("file swapped for a link out") << "swap file" << "sub/deep/report.txt" << int(Kind::symlinkEscape);
    // A hard link is the outside file itself under a second name: no race needed.
    QTest::newRow("hard link to an outside file") << "none" << "hard.txt" << int(Kind::outsideProjectDir);
    QTest::newRow("hard link made after the check") << "hard link" << "sub/deep/report.txt" << int(Kind::outsideProjectDir);
}

void TestOutputFileTags::sendReadsOnlyWhatWasChecked()
{
    QFETCH(QString, change);
    QFETCH(QString, path);
    QFETCH(int, error);
    const auto holder = projectRoot();
    const QString project = holder->filePath(QStringLiteral("p"));
    const QString outside = holder->filePath(QStringLiteral("outside"));
    const auto put = [](const QString &file, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(bytes);
        return true;
    };
    QVERIFY(put(project + QStringLiteral("/sub/deep/report.txt"), "inside"));
    // The outside tree mirrors the project's, so a swapped link finds its file.
    QVERIFY(put(outside + QStringLiteral("/deep/report.txt"), "outside secret"));
    QVERIFY(put(outside + QStringLiteral("/report.txt"), "outside secret"));
    QCOMPARE(::link(QFile::encodeName(outside + QStringLiteral("/report.txt")).constData(),
                    QFile::encodeName(project + QStringLiteral("/hard.txt")).constData()),
             0);

    const auto checked = validateFilePath(path, project);
    QVERIFY2(checked.has_value(), checked ? "" : qPrintable(checked.error().userMessage()));

    const QString sub = project + QStringLiteral("/sub");
    if (change == u"swap folder") {
        QVERIFY(QFile::rename(sub + QStringLiteral("/deep"), sub + QStringLiteral("/deep-old")));
        QVERIFY(QFile::link(outside + QStringLiteral("/deep"), sub + QStringLiteral("/deep")));
    } else if (change == u"swap upper") {
        QVERIFY(QFile::rename(sub, sub + QStringLiteral("-old")));
        QVERIFY(QFile::link(outside, sub));
    } else if (change == u"swap file") {
        QVERIFY(QFile::remove(*checked));
        QVERIFY(QFile::link(outside + QStringLiteral("/report.txt"), *checked));
    } else if (change == u"hard link") {
        QVERIFY(QFile::remove(*checked));
        QCOMPARE(::link(QFile::encodeName(outside + QStringLiteral("/report.txt")).constData(),
                        QFile::encodeName(*checked).constData()),
                 0);
    }

    const auto read = readFileToSend(*checked, project);
    if (error < 0) {
        QVERIFY2(read.has_value(), read ? "" : qPrintable(read.error().userMessage()));
        QCOMPARE(*read, QByteArray("inside"));
        return;
    }
    QVERIFY(!read);
    QCOMPARE(int(read.error().kind()), error);
    if (error == int(FileValidationError::Kind::outsideProjectDir))
        QCOMPARE(read.error().userMessage(),
                 QStringLiteral("That file is outside the allowed directories. I can send files from the project "
                                "directory or /tmp/."));
}

QTEST_GUILESS_MAIN(TestOutputFileTags)
#include "tst_OutputFileTags.moc"
