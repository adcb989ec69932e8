#include "FakeSpeechTools.h"

#include "TestSupport.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

namespace tessivane::test {

namespace {

// The constructor exports the two log variables; the others exist only once a setter is called.
// The destructor clears them by name, so a variable added here needs a line there too, or it leaks
// into the next test.
constexpr auto kWhisperLog = "FAKE_WHISPER_LOG";
constexpr auto kWhisperMode = "FAKE_WHISPER_MODE";
constexpr auto kWhisperText = "FAKE_WHISPER_TEXT";
constexpr auto kPiperLog = "FAKE_PIPER_LOG";
constexpr auto kPiperMode = "FAKE_PIPER_MODE";
constexpr auto kWhisperVersion = "FAKE_WHISPER_VERSION";
constexpr auto kWhisperDelay = "FAKE_WHISPER_DELAY";
constexpr auto kWhisperUnknown = "FAKE_WHISPER_UNKNOWN";
constexpr auto kWhisperSpoken = "FAKE_WHISPER_SPOKEN";

bool installExecutable(const QString &source, const QString &target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy refuses to overwrite, so an older target has to go first. The result is ignored
    // because a missing target is the normal case.
    QFile::remove(target);
    if (!QFile::copy(source, target))
        return false;
    // The copy takes over the permissions of the source, which need not be executable, so mode 755
    // is set outright.
    return QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                             | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

bool placeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QList<FakeToolRun> readRuns(const QString &logPath)
{
    QList<FakeToolRun> runs;
    // A line "pid=41 mode=600 chars=12 args=-m<TAB>a b" yields pid 41, mode "600", 12 characters
    // and the arguments "-m" and "a b". The chars part is optional.
    static const QRegularExpression line(
        QStringLiteral("^pid=(\\d+) mode=(\\S+)(?: chars=(\\d+))? args=(.*)$"));
    for (const QByteArray &raw : wholeLines(logPath)) {
        const auto match = line.match(QString::fromUtf8(raw));
        // The same log also holds "help " lines, which countLines() counts; they are not runs and
        // drop out here.
        if (!match.hasMatch())
            continue;
        FakeToolRun run;
        run.pid = match.captured(1).toLongLong();
        run.inputMode = match.captured(2);
        // Without a chars part the field keeps its -1, so "not logged" stays distinct from an
        // empty text with chars=0.
        if (match.hasCaptured(3) && !match.captured(3).isEmpty())
            run.characters = match.captured(3).toInt();
        // Tabs separate the arguments, so one containing spaces stays whole. An empty args part
        // gives a list with one empty string, not an empty list.
        run.arguments = match.captured(4).split(u'\t');
        runs.append(run);
    }
    return runs;
}

// `arguments` name the input "pipe:0"; it is read from a file holding `input`.
QByteArray runProbe(QStringList arguments, const QByteArray &input)
{
    QTemporaryFile file;
    // The flush matters: ffprobe opens the file by name and would miss bytes still in this
    // process's buffer.
    if (!file.open() || file.write(input) != input.size() || !file.flush())
        return {};
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^pipe:0$")), file.fileName());
    QProcess probe;
    probe.start(FakeSpeechTools::realFfprobe(), arguments);
    // A missing ffprobe, a timeout and unreadable input all end as an empty result, so callers
    // cannot tell them apart.
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return {};
    return probe.readAllStandardOutput().trimmed();
}

} // namespace

FakeSpeechTools::FakeSpeechTools(const QString &home, FakeSpeechToolsOptions options)
    : m_home(home)
    , m_options(std::move(options))
{
    // Only what is installed below is found.
    SpeechToolLocator::setSystemToolDirectoriesForTesting(QStringList{m_home + QStringLiteral("/no-system-tools")});

    // After the first failure the `ok &&` chains skip the remaining installs, but the environment
    // is still set up, so the destructor has the same work either way. Callers learn of the
    // failure from isValid().
    bool ok = true;
    if (m_options.whisper) {
        ok = ok && installExecutable(fakeToolSource(QStringLiteral("whisper-cli")), whisperCliPath());
        ok = ok && placeFile(whisperModelPath(), "fake ggml model");
    }
    if (m_options.piper) {
        ok = ok && installExecutable(fakeToolSource(QStringLiteral("piper")), piperPath());
        ok = ok && placeFile(piperModelPath(), "fake onnx voice");
        ok = ok && placeFile(piperModelPath() + QStringLiteral(".json"), kPiperVoiceConfig);
    }
    if (m_options.ffmpeg) {
        const QString real = realFfmpeg();
        QDir().mkpath(QFileInfo(ffmpegPath()).absolutePath());
        // QFile::link does not replace an existing file, so a home that already has an ffmpeg at
        // this path leaves the object invalid, as does a machine without ffmpeg.
        ok = ok && !real.isEmpty() && QFile::link(real, ffmpegPath());
    }
    if (m_options.privateTempDir) {
        // qgetenv returns an empty value for both an unset and an empty TMPDIR, so whether it was
        // set is remembered separately for the destructor.
        m_hadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
        m_previousTmpDir = qgetenv("TMPDIR");
        ok = ok && QDir().mkpath(tempDir());
        qputenv("TMPDIR", tempDir().toUtf8());
    }

    const QString whisperLog = m_home + QStringLiteral("/.fake-whisper-cli.log");
    const QString piperLog = m_home + QStringLiteral("/.fake-piper.log");
    qputenv(kWhisperLog, whisperLog.toUtf8());
    qputenv(kPiperLog, piperLog.toUtf8());
    m_setVariables << QString::fromLatin1(kWhisperLog) << QString::fromLatin1(kPiperLog);
    // ffprobe is required whatever the options say, even with `ffmpeg` off.
    m_valid = ok && !realFfprobe().isEmpty();
}

// Undoes the changes to the process only; the installed files and logs stay in the home folder.
// TMPDIR gets its former value back, while the FAKE_ variables are simply unset, whatever they
// held before.
FakeSpeechTools::~FakeSpeechTools()
{
    for (const QString &name : std::as_const(m_setVariables))
        qunsetenv(name.toLatin1().constData());
    qunsetenv(kWhisperMode);
    qunsetenv(kWhisperText);
    qunsetenv(kPiperMode);
    qunsetenv(kWhisperVersion);
    qunsetenv(kWhisperDelay);
    qunsetenv(kWhisperUnknown);
    qunsetenv(kWhisperSpoken);
    if (m_options.privateTempDir) {
        if (m_hadTmpDir)
            qputenv("TMPDIR", m_previousTmpDir);
        else
            qunsetenv("TMPDIR");
    }
    SpeechToolLocator::setSystemToolDirectoriesForTesting(std::nullopt);
}

QString FakeSpeechTools::whisperCliPath() const
{
    return m_home + QStringLiteral("/.tessivane/whisper/whisper.cpp/build/bin/whisper-cli");
}

QString FakeSpeechTools::whisperModelPath() const
{
    return m_home + QStringLiteral("/.tessivane/whisper/models/ggml-") + m_options.whisperModelSize
        + QStringLiteral(".bin");
}

QString FakeSpeechTools::piperPath() const
{
    return m_home + QStringLiteral("/.tessivane/tools/bin/piper");
}

QString FakeSpeechTools::piperModelPath() const
{
    return m_home + QStringLiteral("/.tessivane/piper/models/en_US-libritts_r-medium.onnx");
}

QString FakeSpeechTools::ffmpegPath() const
{
    return m_home + QStringLiteral("/.tessivane/tools/bin/ffmpeg");
}

// The path is returned even when privateTempDir is off, but then the constructor neither creates
// the folder nor points TMPDIR at it.
QString FakeSpeechTools::tempDir() const
{
    return m_home + QStringLiteral("/tmp");
}

void FakeSpeechTools::setWhisperMode(const QString &mode)
{
    qputenv(kWhisperMode, mode.toUtf8());
}

void FakeSpeechTools::setWhisperText(const std::optional<QString> &text)
{
    // nullopt removes the variable, whereas an empty string is exported as an empty value.
    if (text)
        qputenv(kWhisperText, text->toUtf8());
    else
        qunsetenv(kWhisperText);
}

void FakeSpeechTools::setPiperMode(const QString &mode)
{
    qputenv(kPiperMode, mode.toUtf8());
}

void FakeSpeechTools::setWhisperVersion(const QString &version)
{
    qputenv(kWhisperVersion, version.toUtf8());
}

void FakeSpeechTools::setWhisperUnknownArguments(const QStringList &arguments)
{
    // The list travels as one string, {"-a", "-b"} as "-a -b", so an argument that itself contains
    // a space would not survive.
    qputenv(kWhisperUnknown, arguments.join(u' ').toUtf8());
}

void FakeSpeechTools::setWhisperDelay(const std::optional<double> &seconds)
{
    if (seconds)
        qputenv(kWhisperDelay, QByteArray::number(*seconds));
    else
        qunsetenv(kWhisperDelay);
}

void FakeSpeechTools::setWhisperSpokenLanguage(const QString &language)
{
    qputenv(kWhisperSpoken, language.toUtf8());
}

void FakeSpeechTools::setSearchPath(const QStringList &directories)
{
    SpeechToolLocator::setSystemToolDirectoriesForTesting(QStringList{m_home + QStringLiteral("/no-system-tools")},
                                                          directories.join(u':'));
}

bool FakeSpeechTools::placeFakeTool(const QString &name, const QString &path)
{
    return installExecutable(fakeToolSource(name), path);
}

QString FakeSpeechTools::placePiperRelease(const QString &directory, bool withLibraries)
{
    // cleanPath folds the double slash a trailing one in `directory` would cause: "/x/" gives
    // "/x/piper". The returned program path can then be compared as text.
    const QString folder = QDir::cleanPath(directory + QStringLiteral("/piper"));
    const QString program = folder + QStringLiteral("/piper");
    if (!installExecutable(fakeToolSource(QStringLiteral("piper")), program))
        return {};
    if (withLibraries) {
        // These files can only be found, not loaded: each holds just three letters.
        for (const char *library : {"libpiper_phonemize.so.1", "libespeak-ng.so.1", "libonnxruntime.so.1.14.1"}) {
            if (!placeFile(folder + u'/' + QLatin1String(library), "ELF"))
                return {};
        }
        if (!placeFile(folder + QStringLiteral("/espeak-ng-data/phontab"), "phonemes"))
            return {};
    }
    return program;
}

bool FakeSpeechTools::placeMouseConfigurator(const QString &path)
{
    return installExecutable(fakeToolSource(QStringLiteral("piper-mouse-configurator")), path);
}

int FakeSpeechTools::countLines(const QString &logPath, const QByteArray &prefix) const
{
    int count = 0;
    for (const QByteArray &line : wholeLines(logPath)) {
        if (line.startsWith(prefix))
            ++count;
    }
    return count;
}

// The trailing space in the prefix keeps a longer word that merely begins with "help" from being
// counted.
int FakeSpeechTools::whisperHelpRuns() const
{
    return countLines(qEnvironmentVariable(kWhisperLog), "help ");
}

int FakeSpeechTools::piperHelpRuns() const
{
    return countLines(qEnvironmentVariable(kPiperLog), "help ");
}

QString FakeSpeechTools::lastPiperText() const
{
    // The text lies beside the log, under the log's name plus ".text". A file that cannot be
    // opened gives an empty string, just as an empty text does.
    QFile file(qEnvironmentVariable(kPiperLog) + QStringLiteral(".text"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool FakeSpeechTools::replaceFfmpeg(const QByteArray &script)
{
    // The path is normally a link to the machine's ffmpeg. Writing without removing it first would
    // follow the link and aim at the real program.
    QFile::remove(ffmpegPath());
    return placeFile(ffmpegPath(), script)
        && QFile::setPermissions(ffmpegPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QList<qint64> FakeSpeechTools::ffmpegPids() const
{
    QList<qint64> pids;
    for (const QByteArray &line : wholeLines(ffmpegPidFile())) {
        // A blank line would otherwise convert to pid 0, which no script wrote.
        if (!line.trimmed().isEmpty())
            pids << line.trimmed().toLongLong();
    }
    return pids;
}

QList<FakeToolRun> FakeSpeechTools::whisperRuns() const
{
    return readRuns(qEnvironmentVariable(kWhisperLog));
}

QList<FakeToolRun> FakeSpeechTools::piperRuns() const
{
    return readRuns(qEnvironmentVariable(kPiperLog));
}

QStringList FakeSpeechTools::leftoverTempFiles() const
{
    // Gives bare names, not paths. Hidden and System widen the match to entries a plain file
    // listing leaves out, such as sockets and dangling links.
    return QDir(tempDir()).entryList({QStringLiteral("voice-*"), QStringLiteral("tts-*")},
                                     QDir::Files | QDir::Hidden | QDir::System);
}

QString FakeSpeechTools::fakeToolSource(const QString &name)
{
    // The folder macro must be a string literal, as it is joined at compile time. Existence is not
    // checked; a wrong name shows up when the copy fails.
    return QStringLiteral(TESSIVANE_TEST_SUPPORT_DIR "/fake-tools/") + name;
}

QString FakeSpeechTools::realFfmpeg()
{
    // Searches the PATH of this process, which the locator's test folders do not affect.
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

QString FakeSpeechTools::realFfprobe()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
}

QByteArray FakeSpeechTools::makeVoiceNote(double seconds, bool silent, const QString &kind)
{
    // Fixed notation with two decimals suits ffmpeg's filter syntax: 1.5 becomes "1.50". Anything
    // below 0.005 rounds to "0.00".
    const QString duration = QString::number(seconds, 'f', 2);
    const QString source = silent ? QStringLiteral("anullsrc=r=48000:cl=mono:d=") + duration
                                  : QStringLiteral("sine=frequency=330:sample_rate=48000:duration=") + duration;
    // Every kind names its muxer with -f, because the output file "note" has no extension from
    // which ffmpeg could choose one. An unknown kind returns empty before ffmpeg starts.
    QStringList encoding;
    if (kind == u"ogg")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("libopus"), QStringLiteral("-b:a"), QStringLiteral("32k"),
                    QStringLiteral("-f"), QStringLiteral("ogg")};
    else if (kind == u"mp3")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("32k"),
                    QStringLiteral("-f"), QStringLiteral("mp3")};
    else if (kind == u"mp3-bare")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("32k"),
                    QStringLiteral("-id3v2_version"), QStringLiteral("0"), QStringLiteral("-write_xing"),
                    QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("mp3")};
    else if (kind == u"m4a")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("32k"),
                    QStringLiteral("-f"), QStringLiteral("ipod")};
    else if (kind == u"adts")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("32k"),
                    QStringLiteral("-f"), QStringLiteral("adts")};
    else if (kind == u"wav")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), QStringLiteral("-f"), QStringLiteral("wav")};
    else if (kind == u"flac")
        encoding = {QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-f"), QStringLiteral("flac")};
    else
        return {};

    // Into a file: the M4A muxer writes its index last and needs to seek back.
    QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    const QString output = folder.filePath(QStringLiteral("note"));
    QProcess ffmpeg;
    // The encoding options must stand between the input and the output, since ffmpeg applies
    // options to the next file named.
    ffmpeg.start(realFfmpeg(), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                                           QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                           QStringLiteral("-i"), source, QStringLiteral("-ac"), QStringLiteral("1")}
                                   + encoding + QStringList{output});
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0)
        return {};
    QFile file(output);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString FakeSpeechTools::probeCodec(const QByteArray &bytes)
{
    // nw=1 and nk=1 drop the section wrappers and the key, leaving the bare value, such as "opus".
    return QString::fromUtf8(runProbe({QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                       QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                                       QStringLiteral("stream=codec_name"), QStringLiteral("-of"),
                                       QStringLiteral("default=nw=1:nk=1"), QStringLiteral("pipe:0")},
                                      bytes));
}

QString FakeSpeechTools::probeContainer(const QByteArray &bytes)
{
    // ffprobe may name a family of formats here: an M4A reads as a comma-separated list that
    // includes "m4a", not as that word alone.
    return QString::fromUtf8(runProbe({QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                       QStringLiteral("format=format_name"), QStringLiteral("-of"),
                                       QStringLiteral("default=nw=1:nk=1"), QStringLiteral("pipe:0")},
                                      bytes));
}

double FakeSpeechTools::probeDuration(const QByteArray &bytes)
{
    // The end of the last packet, as the packets are read out.
    const QByteArray out = runProbe({QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                     QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                                     QStringLiteral("packet=pts_time,duration_time"), QStringLiteral("-of"),
                                     QStringLiteral("csv=p=0"), QStringLiteral("pipe:0")},
                                    bytes);
    // Packets "0.00,0.02" and "0.02,0.02" give 0.04. Taking the maximum makes packet order
    // irrelevant, and -1 remains when no line parses.
    double end = -1;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.split(',');
        bool okPts = false;
        bool okDuration = false;
        // value() returns an empty field where one is missing, which fails to convert, so blank
        // lines and "N/A" times are passed over.
        const double pts = fields.value(0).toDouble(&okPts);
        const double duration = fields.value(1).toDouble(&okDuration);
        if (okPts && okDuration)
            end = std::max(end, pts + duration);
    }
    return end;
}

} // namespace tessivane::test
