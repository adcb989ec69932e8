/*
 * Tests the voice transcribers over real HTTP: a server on the loopback address records each
 * upload and sends back the answer the test has scripted. init() starts that server, points the
 * API address variable at it and captures the voice log, and cleanup() undoes this. A typical test
 * sets the reply, calls transcribe(), then compares the result, the recorded requests and the log
 * lines. A test that needs another address overwrites the environment variable before it builds
 * its transcriber. The last two tests send nothing: they cover the transcriber that always refuses
 * and the wording of the errors.
 */
#include "Tessivane/base/Settings.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/voice/OpenAIVoiceTranscriber.h"
#include "support/ProbingFetcher.h"
#include "Tessivane/voice/VoiceLog.h"

#include "support/FakeSpeechTools.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Distinct enough to be searched for in error texts. Some rows of serviceErrorIsShown_data() spell
// it out inside their reply bodies, so the two must change together.
const QString kKey = QStringLiteral("sk-proj-Secret123");
// Stands in for a voice note: its kind is read from the first bytes only.
const QByteArray kNote = "OggS note";

// One request as it came over the wire, kept as bytes so that tests can compare it exactly.
struct ReceivedRequest {
    QByteArray requestLine;
    QList<QByteArray> headerLines; // as sent, without CRLF
    QByteArray body;

    // Matches the name without regard to case and returns the value trimmed. The first matching
    // line wins, and a missing header gives an empty array, the same as an empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : headerLines) {
            // A position above zero rules out both a line without a colon, which gives -1, and a
            // line with an empty name.
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    // Returns the line untouched, so trailing spaces can be checked, which header() would trim
    // away. The name is matched with its case.
    QByteArray rawHeaderLine(const QByteArray &name) const
    {
        for (const QByteArray &line : headerLines) {
            if (line.startsWith(name + ':'))
                return line;
        }
        return {};
    }
};

// Tests fill this by position in braces, so the order of the fields matters.
struct ScriptedReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // The request is still recorded; only the answer is left out.
    bool drop = false; // close without answering
};

// A loopback HTTP/1.1 endpoint that records each request and answers with the
// scripted reply, whatever the path.
class LoopbackHttpServer : public QObject {
public:
    LoopbackHttpServer()
    {
        // The server object is the context of the connection, so the lambda is not called once it
        // is gone.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Takes all waiting connections in one go. Each socket gets its own handler and
            // deletes itself once the connection has ended.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // No port is given, so the system picks a free one. baseUrl() is only meaningful after this
    // call has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // Frees the port for new connections. The address a test stored earlier still names it, which
    // is how a server that is gone gets simulated.
    void close() { m_server.close(); }

    // Read when a request is complete, so it must be set before the transcriber is called. It
    // stays in force for later requests too.
    ScriptedReply reply;
    QList<ReceivedRequest> requests;

private:
    // Runs each time bytes arrive and does nothing until a whole request is there. A large upload
    // may come in several pieces, so they are gathered per socket and the headers are parsed again
    // on each try.
    void onReadyRead(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        // The blank line ends the headers; until it has arrived, the length of the body is
        // unknown.
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        ReceivedRequest request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        request.requestLine = lines.value(0).trimmed();
        // Strips just the one carriage return and does not trim, so that rawHeaderLine() can show
        // a trailing space.
        for (qsizetype i = 1; i < lines.size(); ++i)
            request.headerLines << (lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i]);
        // The length of the body comes from this header alone; without the header it counts as
        // zero. The 4 below is the length of the blank line's CR LF CR LF.
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        // The body is copied out before the entry is removed, as removal destroys the array that
        // buffer refers to. buffer must not be used after that.
        request.body = buffer.mid(headerEnd + 4, length);
        m_buffers.remove(socket);
        requests << request;

        // Closes the connection at once with no status line, so the client sees a network failure
        // and not an HTTP answer.
        if (reply.drop) {
            socket->abort();
            return;
        }
        QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + " Reply\r\n";
        response += "Content-Type: " + reply.contentType + "\r\n";
        response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        // Each connection serves one request. The close below waits until the written bytes have
        // gone out, unlike abort().
        response += "Connection: close\r\n\r\n";
        response += reply.body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Builds the full upload byte for byte: the model part, the file part and the closing delimiter
// with its two extra dashes. Comparing whole bodies also catches a missing CR LF or parts in
// another order.
QByteArray expectedBody(const QByteArray &boundary, const QByteArray &audio, const QByteArray &fileName = "audio.ogg",
                        const QByteArray &contentType = "audio/ogg")
{
    return "--" + boundary + "\r\n"
        + "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
        + "whisper-1\r\n"
        + "--" + boundary + "\r\n"
        + "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n"
        + "Content-Type: " + contentType + "\r\n\r\n"
        + audio + "\r\n"
        + "--" + boundary + "--\r\n";
}

} // namespace

// The types are columns in the table of hostileAnswerIsCutOff(), and test data is stored by Qt
// meta type. The macro must stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(tessivane::test::HostedFile)
Q_DECLARE_METATYPE(tessivane::URLFetchError::Kind)

class TestVoiceTranscription : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each row, not just each function, so every row has
    // its own server and an empty log.
    void init();
    void cleanup();
    void requestIsTheExactMultipartUpload();
    void emptyKeyStillSendsBearer();
    void fileIsNamedByItsKind_data();
    void fileIsNamedByItsKind();
    void otherBytesAreNotUploaded_data();
    void otherBytesAreNotUploaded();
    void replies_data();
    void replies();
    void serviceErrorIsShown_data();
    void serviceErrorIsShown();
    void hostileAnswerIsCutOff_data();
    void hostileAnswerIsCutOff();
    void transportFailurePassedOnWithoutKey_data();
    void transportFailurePassedOnWithoutKey();
    void unusableAddressSendsNothing_data();
    void unusableAddressSendsNothing();
    void noOpRefusesEverything_data();
    void noOpRefusesEverything();
    void errorTexts();

private:
    // Builds a transcriber for this one call. It is a local object, so the result has to be
    // awaited before the function returns.
    TranscriptionResult transcribe(const QString &key, const QByteArray &audio)
    {
        const OpenAIVoiceTranscriber transcriber(key, m_fetcher);
        return await(transcriber.transcribe(audio));
    }

    std::unique_ptr<LoopbackHttpServer> m_server;
    std::shared_ptr<NetworkAccessFetcher> m_fetcher;
    // Filled by the sink that init() installs, one entry per log line.
    QStringList m_log;
};

void TestVoiceTranscription::init()
{
    m_server = std::make_unique<LoopbackHttpServer>();
    // Has to come before the address is read, as the port is known only once the server listens.
    QVERIFY(m_server->listen());
    // The slash at the end is deliberate: the exact request line checked below shows that it does
    // not end up doubled in the path.
    qputenv(Settings::kOpenAIApiUrl, m_server->baseUrl().toUtf8() + '/');
    m_fetcher = std::make_shared<NetworkAccessFetcher>();
    m_log.clear();
    // The sink captures this object, so cleanup() must take it away again.
    VoiceLog::setSinkForTesting([this](const QString &line) { m_log << line; });
}

void TestVoiceTranscription::cleanup()
{
    // The sink goes first, so nothing logged during the teardown reaches this object.
    VoiceLog::setSinkForTesting({});
    qunsetenv(Settings::kOpenAIApiUrl);
    // The client side is released before the server it may still be connected to.
    m_fetcher.reset();
    m_server.reset();
}

void TestVoiceTranscription::requestIsTheExactMultipartUpload()
{
    m_server->reply.body = R"({"text":"ok"})";
    // Bytes that would trip a careless encoder: NUL, CR LF, a dash run, invalid UTF-8.
    const QByteArray audio = QByteArray("OggS\0\x01\r\n--Boundary-\xff\xfe", 18) + QByteArray(70000, 'a');
    QVERIFY(transcribe(kKey, audio).has_value());
    // A second upload is needed to show that each request gets a boundary of its own.
    QVERIFY(transcribe(kKey, "OggS second").has_value());
    QCOMPARE(m_server->requests.size(), 2);

    QStringList boundaries;
    static const QRegularExpression contentType(QStringLiteral(
        "^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
    // Both pairs must have the same type for the braces to form a list, hence the explicit
    // QByteArray in the second.
    for (const auto &[request, sentAudio] : {std::pair{m_server->requests[0], audio},
                                             std::pair{m_server->requests[1], QByteArray("OggS second")}}) {
        QCOMPARE(request.requestLine, QByteArray("POST /v1/audio/transcriptions HTTP/1.1"));
        QCOMPARE(request.header("Authorization"), "Bearer " + kKey.toUtf8());
        const auto match = contentType.match(QString::fromLatin1(request.header("Content-Type")));
        QVERIFY2(match.hasMatch(), request.header("Content-Type").constData());
        // The boundary differs from run to run, so it is read from the header and the expected
        // body is built around it. This also proves that header and body use the same one.
        boundaries << match.captured(1);
        QCOMPARE(request.body, expectedBody(match.captured(1).toLatin1(), sentAudio));
    }
    QVERIFY(boundaries[0] != boundaries[1]);
    // A successful transcription leaves no trace in the voice log.
    QVERIFY(m_log.isEmpty());
}

void TestVoiceTranscription::emptyKeyStillSendsBearer()
{
    m_server->reply.body = R"({"text":"fine"})";
    QCOMPARE(transcribe(QString(), kNote), TranscriptionResult(VoiceTranscript{QStringLiteral("fine")}));
    QCOMPARE(m_server->requests.size(), 1);
    // The raw line is compared because the space after the scheme is the point here, and header()
    // would trim it.
    QCOMPARE(m_server->requests[0].rawHeaderLine("Authorization"), QByteArray("Authorization: Bearer "));
}

// The service reads the upload by its name: a voice note of each kind the Bot
// API delivers, made by the real ffmpeg, goes up named and typed as what it is.
void TestVoiceTranscription::fileIsNamedByItsKind_data()
{
    QTest::addColumn<QByteArray>("audio");
    QTest::addColumn<QByteArray>("fileName");
    QTest::addColumn<QByteArray>("contentType");
    // A format row must match in name and type together. MP3 appears twice because its first bytes
    // differ: it can open with a tag or directly with an audio frame, and both must be recognised.
    QTest::newRow("Ogg/Opus") << FakeSpeechTools::makeVoiceNote(1.0) << QByteArray("audio.ogg")
                              << QByteArray("audio/ogg");
    QTest::newRow("MP3 behind an ID3 tag") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("mp3"))
                                           << QByteArray("audio.mp3") << QByteArray("audio/mpeg");
    QTest::newRow("MP3 opening with a frame") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("mp3-bare"))
                                              << QByteArray("audio.mp3") << QByteArray("audio/mpeg");
    QTest::newRow("M4A") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("m4a"))
                         << QByteArray("audio.m4a") << QByteArray("audio/mp4");
}

void TestVoiceTranscription::fileIsNamedByItsKind()
{
    QFETCH(QByteArray, audio);
    QFETCH(QByteArray, fileName);
    QFETCH(QByteArray, contentType);
    // Guards the row itself: an empty note would otherwise fail further down as an unsupported
    // format and hide the real cause.
    QVERIFY(!audio.isEmpty());
    m_server->reply.body = R"({"text":"ok"})";
    QCOMPARE(transcribe(kKey, audio), TranscriptionResult(VoiceTranscript{QStringLiteral("ok")}));
    QCOMPARE(m_server->requests.size(), 1);
    const QByteArray header = m_server->requests[0].header("Content-Type");
    // 9 is the length of "boundary=", so this takes all that follows it.
    const QByteArray boundary = header.mid(header.indexOf("boundary=") + 9);
    QCOMPARE(m_server->requests[0].body, expectedBody(boundary, audio, fileName, contentType));
}

// Bytes of none of the three kinds are refused as the local path refuses them:
// the service would only answer with words of its own, and nothing is sent.
void TestVoiceTranscription::otherBytesAreNotUploaded_data()
{
    QTest::addColumn<QByteArray>("audio");
    QTest::newRow("empty") << QByteArray();
    // Three bytes of a four-byte mark: a match on the beginning alone must not be accepted, nor
    // may bytes past the end be read.
    QTest::newRow("shorter than the magic") << QByteArray("Ogg");
    QTest::newRow("text") << QByteArray("not audio");
    QTest::newRow("a playlist") << QByteArray("#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:1/segment.ogg\n");
    // Both remaining rows are real audio, so being playable is not enough; the kind has to be one
    // of the three.
    QTest::newRow("WAV") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("wav"));
    QTest::newRow("raw AAC (ADTS)") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("adts"));
}

void TestVoiceTranscription::otherBytesAreNotUploaded()
{
    QFETCH(QByteArray, audio);
    // The server would answer with success, so bytes that were sent after all would show up as a
    // transcript and as a recorded request.
    m_server->reply.body = R"({"text":"ok"})";
    const TranscriptionResult result = transcribe(kKey, audio);
    QCOMPARE(result, TranscriptionResult(std::unexpected(TranscriptionError::unsupportedAudioFormat())));
    QCOMPARE(result.error().description(),
             QStringLiteral("Unsupported audio format: voice messages must be OGG, MP3 or M4A"));
    QVERIFY(m_server->requests.isEmpty());
}

void TestVoiceTranscription::replies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<std::optional<QString>>("text"); // nullopt: invalidResponse
    QTest::addColumn<QString>("logLine");             // a prefix; empty: nothing logged

    // Ends in an equals sign on purpose: replies() takes that as the sign that a cause must
    // follow.
    const QString parseFailure = QStringLiteral("[voice] failed to parse transcription response err=");
    const QString missingText = QStringLiteral("[voice] transcription response missing 'text' field");
    const QByteArray json = "application/json";

    // The spaces and the line feed at the ends must survive, so the transcriber may not trim.
    QTest::newRow("text returned exactly as received")
        << 200 << QByteArray(R"({"text":"  Hello, world.\n","language":"en"})") << json
        << std::optional(QStringLiteral("  Hello, world.\n")) << QString();
    // The optional holds an empty string here, which is a success, unlike the nullopt of the
    // failing rows.
    QTest::newRow("empty text is a result, not no-speech")
        << 200 << QByteArray(R"({"text":""})") << json << std::optional(QString()) << QString();
    // A readable text wins even over status 500.
    QTest::newRow("status is not judged")
        << 500 << QByteArray(R"({"text":"still read"})") << json << std::optional(QStringLiteral("still read"))
        << QString();
    // A number is not turned into a string; it counts as a missing field.
    QTest::newRow("number text") << 200 << QByteArray(R"({"text":42})") << json << std::optional<QString>()
                                 << missingText;
    QTest::newRow("null text") << 200 << QByteArray(R"({"text":null})") << json << std::optional<QString>()
                               << missingText;
    // With a null message there is nothing to show, so the reply is treated like any other without
    // text.
    QTest::newRow("error report without a message")
        << 500 << QByteArray(R"({"error":{"type":"server_error","message":null}})") << json
        << std::optional<QString>() << missingText;
    // This is valid JSON but not an object, so the cause is a fixed wording and can be given in
    // full. The rows below check only the prefix.
    QTest::newRow("array") << 200 << QByteArray(R"([{"text":"hi"}])") << json << std::optional<QString>()
                           << parseFailure + QStringLiteral("Invalid response from transcription API");
    QTest::newRow("HTML error page")
        << 502 << QByteArray("<html><body><h1>502 Bad Gateway</h1></body></html>") << QByteArray("text/html")
        << std::optional<QString>() << parseFailure;
    QTest::newRow("bare string") << 200 << QByteArray(R"("text")") << json << std::optional<QString>()
                                 << parseFailure;
    QTest::newRow("empty body") << 200 << QByteArray() << json << std::optional<QString>() << parseFailure;
}

void TestVoiceTranscription::replies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(std::optional<QString>, text);
    QFETCH(QString, logLine);
    m_server->reply = ScriptedReply{status, body, contentType, false};

    const TranscriptionResult result = transcribe(kKey, kNote);
    // Tests whether the optional holds a value, not whether the string is empty.
    if (text) {
        QCOMPARE(result, TranscriptionResult(VoiceTranscript{*text}));
    } else {
        QVERIFY(!result);
        QCOMPARE(result.error(), TranscriptionError::invalidResponse());
    }
    if (logLine.isEmpty()) {
        QCOMPARE(m_log, QStringList());
    } else {
        // One line per failure: the cause must not be logged a second time further up.
        QCOMPARE(m_log.size(), 1);
        QVERIFY2(m_log[0].startsWith(logLine), qPrintable(m_log[0]));
        // A parse failure names its cause after the prefix.
        if (logLine.endsWith(u'='))
            QVERIFY(m_log[0].size() > logLine.size());
    }
}

void TestVoiceTranscription::serviceErrorIsShown_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logLine");

    // The message goes to the user as it is, with the masking done by the service. The log gets
    // only the status and the code.
    QTest::newRow("refused key, masked by the service")
        << 401
        << QByteArray(R"({"error":{"message":"Incorrect API key provided: sk-proj-****t123. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})")
        << QStringLiteral("Incorrect API key provided: sk-proj-****t123. You can find your API key at "
                          "https://platform.openai.com/account/api-keys.")
        << QStringLiteral("[voice] transcription service error status=401 code=invalid_api_key");
    QTest::newRow("quota")
        << 429
        << QByteArray(R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota","code":"insufficient_quota"}})")
        << QStringLiteral("You exceeded your current quota.")
        << QStringLiteral("[voice] transcription service error status=429 code=insufficient_quota");
    // Here the service repeats the full key, which must be replaced by three asterisks. Without a
    // code in the reply, the log line ends after the equals sign.
    QTest::newRow("the key itself echoed back is hidden")
        << 401 << QByteArray(R"({"error":{"message":"Key sk-proj-Secret123 is not valid here"}})")
        << QStringLiteral("Key *** is not valid here")
        << QStringLiteral("[voice] transcription service error status=401 code=");
    // Whatever the service says, the chat gets a line, not a page.
    QTest::newRow("a long message is cut")
        << 400 << QByteArray(R"({"error":{"message":")") + QByteArray(20000, 'w') + QByteArray(R"("}})")
        << QString(300, u'w') + QStringLiteral("\u2026") << QStringLiteral("[voice] transcription service error status=400 code=");
    // After hiding, 295 letters, three asterisks, a space and one z make 300 characters. Cutting
    // first would leave the first five characters of the key at the end, too few to be recognised
    // and hidden.
    QTest::newRow("cut by characters, the key hidden first")
        << 401
        << QByteArray(R"({"error":{"message":")") + QByteArray(295, 'k') + "sk-proj-Secret123 " + QByteArray(1000, 'z')
               + QByteArray(R"("}})")
        << QString(295, u'k') + QStringLiteral("*** z\u2026")
        << QStringLiteral("[voice] transcription service error status=401 code=");
}

void TestVoiceTranscription::serviceErrorIsShown()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(QString, logLine);
    m_server->reply = ScriptedReply{status, body, "application/json", false};

    const TranscriptionResult result = transcribe(kKey, kNote);
    QCOMPARE(result, TranscriptionResult(std::unexpected(TranscriptionError::other(text))));
    // Repeats the rule on its own, so that a wrong expected text in the table cannot let the key
    // through.
    QVERIFY(!result.error().description().contains(kKey));
    // The whole log is compared, so the message itself must not appear there either.
    QCOMPARE(m_log, QStringList{logLine});
}

void TestVoiceTranscription::hostileAnswerIsCutOff_data()
{
    QTest::addColumn<test::HostedFile>("answer");
    QTest::addColumn<URLFetchError::Kind>("kind");
    // The answers and the error kind expected for each come from shared test support, so a case
    // added there is run here as well.
    for (const test::HostileAnswer &hostile : test::hostileAnswers())
        QTest::newRow(hostile.name) << hostile.file << hostile.kind;
}

void TestVoiceTranscription::hostileAnswerIsCutOff()
{
    QFETCH(test::HostedFile, answer);
    QFETCH(URLFetchError::Kind, kind);
    test::FakeModelHost service;
    QVERIFY(service.listen());
    service.serve(QStringLiteral("/v1/audio/transcriptions"), answer);
    // Replaces the address set by init(), so the server in m_server stays idle in this test.
    qputenv(Settings::kOpenAIApiUrl, service.baseUrl().toUtf8() + '/');
    auto fetcher = std::make_shared<test::ProbingFetcher>();
    // Declared before the task and so destroyed after it, as the running transcription still works
    // with this object and its fetcher.
    const OpenAIVoiceTranscriber transcriber(kKey, fetcher);
    QCoro::Task<TranscriptionResult> transcribing = transcriber.transcribe(kNote);
    // Waits for the fetcher itself to report the outcome, so the test can compare what the fetcher
    // saw with what the transcriber passes on.
    QVERIFY(test::runUntil([&] { return !fetcher->errors.isEmpty(); }));
    const TranscriptionResult result = await(std::move(transcribing));
    QVERIFY(!result);
    QCOMPARE(result.error().kind(), TranscriptionError::Kind::other);
    // Must hold before the next two lines look inside the recorded error.
    QVERIFY(fetcher->errors.first());
    QCOMPARE(fetcher->errors.first()->kind, kind);
    // The fetcher's wording has to arrive unchanged, with no text added by the transcriber.
    QCOMPARE(result.error().description(), fetcher->errors.first()->description);
}

void TestVoiceTranscription::transportFailurePassedOnWithoutKey_data()
{
    QTest::addColumn<bool>("serverGone");
    QTest::newRow("connection dropped") << false;
    QTest::newRow("nobody listening") << true;
}

void TestVoiceTranscription::transportFailurePassedOnWithoutKey()
{
    QFETCH(bool, serverGone);
    if (serverGone) {
        // The variable still holds the port of the closed server, so the connection attempt finds
        // nobody there.
        m_server->close();
    } else {
        m_server->reply.drop = true;
    }
    const TranscriptionResult result = transcribe(kKey, kNote);
    QVERIFY(!result);
    QCOMPARE(result.error().kind(), TranscriptionError::Kind::other);
    // The wording depends on the platform, so it is only required to exist and to be free of the
    // key.
    QVERIFY(!result.error().description().isEmpty());
    QVERIFY(!result.error().description().contains(kKey));
    // A network failure is reported through the result alone and not in the voice log.
    QVERIFY(m_log.isEmpty());
}

void TestVoiceTranscription::unusableAddressSendsNothing_data()
{
    QTest::addColumn<QByteArray>("setting");
    // The rows fail for different reasons: the first has no scheme or host, the second cannot be
    // parsed because of the space, and the third is a well-formed address with a scheme that is
    // not HTTP.
    QTest::newRow("no scheme or host") << QByteArray("not an address");
    QTest::newRow("bad characters") << QByteArray("http://exa mple.com");
    QTest::newRow("other scheme") << QByteArray("ftp://127.0.0.1");
}

void TestVoiceTranscription::unusableAddressSendsNothing()
{
    QFETCH(QByteArray, setting);
    // Overwrites the address from init(); the next init() sets it afresh.
    qputenv(Settings::kOpenAIApiUrl, setting);
    const TranscriptionResult result = transcribe(kKey, kNote);
    QVERIFY(!result);
    // Refused before any request, so the error is the one for the address and not a network
    // failure.
    QCOMPARE(result.error(), TranscriptionError::invalidURL());
    QCOMPARE(result.error().description(), QStringLiteral("Invalid transcription API URL"));
    QVERIFY(m_server->requests.isEmpty());
}

void TestVoiceTranscription::noOpRefusesEverything_data()
{
    QTest::addColumn<QByteArray>("audio");
    QTest::newRow("empty") << QByteArray();
    // Bytes that the real transcriber would accept are refused too, and the empty row must give
    // the same error and not the one for an unsupported format.
    QTest::newRow("a note") << QByteArray("OggS voice");
}

void TestVoiceTranscription::noOpRefusesEverything()
{
    QFETCH(QByteArray, audio);
    const NoOpVoiceTranscriber transcriber;
    const TranscriptionResult result = await(transcriber.transcribe(audio));
    QVERIFY(!result);
    QCOMPARE(result.error(), TranscriptionError::disabled());
    QCOMPARE(result.error().description(), QStringLiteral("Voice transcription is disabled"));
}

void TestVoiceTranscription::errorTexts()
{
    // These texts are compared in full because users may read them. For whisperFailed, an empty
    // detail and an absent one both drop the colon, so "Whisper exited with code 1" stands alone,
    // while code -1 is printed like any other number.
    const QList<std::pair<TranscriptionError, QString>> table{
        {TranscriptionError::modelNotFound(QStringLiteral("small")), QStringLiteral("Whisper model 'small' not downloaded")},
        {TranscriptionError::whisperFailed(-1, QStringLiteral("Timed out after 60 seconds")), QStringLiteral("Whisper exited with code -1: Timed out after 60 seconds")},
        {TranscriptionError::whisperFailed(1, QString()), QStringLiteral("Whisper exited with code 1")},
        {TranscriptionError::whisperFailed(134, std::nullopt), QStringLiteral("Whisper exited with code 134")},
        {TranscriptionError::invalidURL(), QStringLiteral("Invalid transcription API URL")},
        {TranscriptionError::invalidResponse(), QStringLiteral("Invalid response from transcription API")},
        {TranscriptionError::whisperNotFound(), QStringLiteral("Local whisper binary not found")},
        {TranscriptionError::noSpeechDetected(), QStringLiteral("No speech detected in audio")},
        {TranscriptionError::ffmpegNotFound(), QStringLiteral("ffmpeg not found \u2014 required for voice conversion")},
        {TranscriptionError::ffmpegConversionFailed(), QStringLiteral("Failed to convert audio to WAV")},
        {TranscriptionError::disabled(), QStringLiteral("Voice transcription is disabled")},
        {TranscriptionError::other(QStringLiteral("Connection refused")), QStringLiteral("Connection refused")},
    };
    // The first mismatch ends the test, so entries after it are not compared in that run.
    for (const auto &[error, text] : table)
        QCOMPARE(error.description(), text);
}

// Needs only a core application: its event loop serves both the client and the loopback server in
// this process.
QTEST_GUILESS_MAIN(TestVoiceTranscription)

#include "tst_VoiceTranscription.moc"
