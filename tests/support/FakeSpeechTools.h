#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessivane::test {

struct FakeSpeechToolsOptions {
    QString whisperModelSize = QStringLiteral("small");
    bool whisper = true; // fake whisper-cli in the whisper.cpp build folder, and its model
    bool piper = true;   // fake piper in ~/.tessivane/tools/bin, and the voice model
    bool ffmpeg = true;  // the real ffmpeg linked into ~/.tessivane/tools/bin
    bool privateTempDir = true; // TMPDIR -> <home>/tmp, so leftovers can be counted
};

// One run of a fake tool, as it logged itself.
struct FakeToolRun {
    qint64 pid = 0;
    QString inputMode; // octal mode of the WAV it was given ("none" when missing)
    int characters = -1; // piper: length of the text on stdin
    QStringList arguments;
};

// Puts the fake whisper-cli and piper (tests/support/fake-tools) and the real
// ffmpeg where the speech services look for them inside a test HOME, and hides the
// system tool folders so nothing installed on the machine is found. The fakes are
// steered by environment variables, which this object sets and clears again.
class FakeSpeechTools {
public:
    explicit FakeSpeechTools(const QString &home, FakeSpeechToolsOptions options = {});
    ~FakeSpeechTools();
    FakeSpeechTools(const FakeSpeechTools &) = delete;
    FakeSpeechTools &operator=(const FakeSpeechTools &) = delete;

    bool isValid() const { return m_valid; }

    QString whisperCliPath() const;   // ~/.tessivane/whisper/whisper.cpp/build/bin/whisper-cli
    QString whisperModelPath() const; // ~/.tessivane/whisper/models/ggml-<size>.bin
    QString piperPath() const;        // ~/.tessivane/tools/bin/piper
    QString piperModelPath() const;   // ~/.tessivane/piper/models/en_US-libritts_r-medium.onnx
    QString ffmpegPath() const;       // ~/.tessivane/tools/bin/ffmpeg
    QString tempDir() const;          // TMPDIR while this object lives (privateTempDir)

    // whisper-cli: text, silent, gpu-fail, gpu-crash, fail, fail-quiet, hang.
    void setWhisperMode(const QString &mode);
    // What whisper-cli prints in text mode (unset: " Hello from the voice note.\n").
    void setWhisperText(const std::optional<QString> &text);
    // piper: speak, fail, hang, crash, garbage.
    void setPiperMode(const QString &mode);
    // whisper-cli's build: "1.8" (default) or "1.7", which does not know --no-flash-attn.
    void setWhisperVersion(const QString &version);
    // Arguments whisper-cli answers with "error: unknown argument".
    void setWhisperUnknownArguments(const QStringList &arguments);
    // How long whisper-cli thinks before it prints (unset: at once).
    void setWhisperDelay(const std::optional<double> &seconds);
    // The note's language: read as any other (English by default), it comes out
    // as whisper.cpp's "[Speaking in foreign language]".
    void setWhisperSpokenLanguage(const QString &language);

    // The folders of PATH the speech services search (none by default).
    void setSearchPath(const QStringList &directories);
    // A copy of a fake tool (fake-tools/<name>) at the path, executable.
    static bool placeFakeTool(const QString &name, const QString &path);
    // piper's release layout, <directory>/piper/piper, with its libraries and
    // espeak-ng-data beside it unless `withLibraries` is false. Returns the program.
    static QString placePiperRelease(const QString &directory, bool withLibraries = true);
    // Debian's gaming-mouse `piper` at the path.
    static bool placeMouseConfigurator(const QString &path);

    // How often each tool was asked for its --help.
    int whisperHelpRuns() const;
    int piperHelpRuns() const;
    // The text piper last got on stdin.
    QString lastPiperText() const;

    // Puts a script of our own where ffmpeg is looked for first (a stuck or broken
    // ffmpeg). Scripts may append their pid to ffmpegPidFile().
    bool replaceFfmpeg(const QByteArray &script);
    QString ffmpegPidFile() const { return m_home + QStringLiteral("/ffmpeg.pids"); }
    QList<qint64> ffmpegPids() const;

    QList<FakeToolRun> whisperRuns() const;
    QList<FakeToolRun> piperRuns() const;

    // Files in tempDir() whose names start with "voice-" or "tts-".
    QStringList leftoverTempFiles() const;

    // The fake's own copy in the source tree.
    static QString fakeToolSource(const QString &name);
    // The real ffmpeg and ffprobe on PATH (empty when missing).
    static QString realFfmpeg();
    static QString realFfprobe();

    // A voice note made by the real ffmpeg: a tone, or silence. By default OGG/Opus
    // as the apps record it; the other kinds are those a bot may send and a few
    // the Bot API never delivers as a voice note:
    //   "mp3"      MP3 (libmp3lame) behind an ID3 tag, as ffmpeg writes it
    //   "mp3-bare" MP3 without tag or Xing header: the file opens with a frame sync
    //   "m4a"      AAC in an M4A (ipod) file, its index at the end
    //   "adts"     raw AAC in ADTS frames, whose sync looks like MPEG audio's
    //   "wav", "flac"
    static QByteArray makeVoiceNote(double seconds, bool silent = false, const QString &kind = QStringLiteral("ogg"));
    // The codec of the first audio stream ("opus"), the container ("ogg") and the
    // duration in seconds, as ffprobe reads the bytes (from a file, so that an M4A
    // with its index at the end can be read); empty / -1 when unreadable.
    static QString probeCodec(const QByteArray &bytes);
    static QString probeContainer(const QByteArray &bytes);
    static double probeDuration(const QByteArray &bytes);

private:
    int countLines(const QString &logPath, const QByteArray &prefix) const;

    QString m_home;
    FakeSpeechToolsOptions m_options;
    QStringList m_setVariables;
    QByteArray m_previousTmpDir;
    bool m_hadTmpDir = false;
    bool m_valid = false;
};

} // namespace tessivane::test
