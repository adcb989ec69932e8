#include "Tessivane/voice/OpenAIVoiceTranscriber.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/voice/VoiceLog.h"
#include "Tessivane/voice/VoiceNoteFormat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUuid>

namespace tessivane {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(60);
// Upload, transcription and answer of the longest voice note together.
constexpr auto kDeadline = std::chrono::minutes(5);
// The service's own error text is shown in the chat: a line, not a page.
constexpr qsizetype kLongestServiceMessage = 300;

// The service reads the file by its name: an MP3 or M4A note is named as one.
QByteArray multipartBody(const QByteArray &boundary, const QByteArray &audio, VoiceNoteFormat format)
{
    QByteArray body;
    body.reserve(audio.size() + 256);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += "whisper-1\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio." + fileExtension(format).toLatin1()
        + "\"\r\n";
    body += "Content-Type: " + mimeType(format) + "\r\n\r\n";
    body += audio;
    body += "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

void logParseFailure(const QString &description)
{
    VoiceLog::print(QStringLiteral("[voice] failed to parse transcription response err=") + description);
}

} // namespace

OpenAIVoiceTranscriber::OpenAIVoiceTranscriber(QString apiKey, std::shared_ptr<URLFetching> urlSession)
    : m_apiKey(std::move(apiKey))
    , m_urlSession(std::move(urlSession))
{
}

QUrl OpenAIVoiceTranscriber::endpoint()
{
    QString base = Settings::value(Settings::kOpenAIApiUrl);
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl url(base + QStringLiteral("/v1/audio/transcriptions"), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        return {};
    return url;
}

QCoro::Task<TranscriptionResult> OpenAIVoiceTranscriber::transcribe(QByteArray audio, std::stop_token token,
                                                                    std::chrono::seconds) const
{
    // Refused here as on this computer: other bytes would go out under the
    // user's key only to come back as the service's own puzzling error.
    const std::optional<VoiceNoteFormat> format = detectVoiceNoteFormat(audio);
    if (!format)
        co_return std::unexpected(TranscriptionError::unsupportedAudioFormat());
    const QUrl url = endpoint();
    if (url.isEmpty())
        co_return std::unexpected(TranscriptionError::invalidURL());

    const QByteArray boundary = "Boundary-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
    URLRequest request;
    request.url = url;
    request.method = "POST";
    request.timeout = kTimeLimit;
    // The answer is a transcript: a JSON document, never endless or minutes long.
    request.maxBodyBytes = kJsonAnswerByteLimit;
    request.deadline = kDeadline;
    request.setHeader("Authorization", "Bearer " + m_apiKey.toUtf8());
    request.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = multipartBody(boundary, audio, *format);

    // Keep the session alive while the exchange runs, whoever else lets go of it.
    const std::shared_ptr<URLFetching> session = m_urlSession;
    const URLFetchOutcome outcome = co_await session->data(std::move(request), std::move(token));
    if (!outcome)
        co_return std::unexpected(TranscriptionError::other(outcome.error().description));

    // The status is not judged: error reports of the service lack "text" and end below.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(outcome->body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        logParseFailure(parseError.errorString());
        co_return std::unexpected(TranscriptionError::invalidResponse());
    }
    if (!document.isObject()) {
        logParseFailure(TranscriptionError::invalidResponse().description());
        co_return std::unexpected(TranscriptionError::invalidResponse());
    }
    // An error report of the service ({"error": {"message": ...}}) says what went
    // wrong, a refused key for one; its words are the user's best clue.
    const QJsonValue serviceError = document.object().value(QStringLiteral("error"));
    if (serviceError.isObject()) {
        QString message = serviceError.toObject().value(QStringLiteral("message")).toString().trimmed();
        if (!message.isEmpty()) {
            if (!m_apiKey.isEmpty())
                message.replace(m_apiKey, QStringLiteral("***"));
            if (Graphemes::count(message) > kLongestServiceMessage)
                message = Graphemes::left(message, kLongestServiceMessage) + u'\u2026';
            VoiceLog::print(QStringLiteral("[voice] transcription service error status=%1 code=%2")
                                .arg(outcome->response.statusCode)
                                .arg(serviceError.toObject().value(QStringLiteral("code")).toString()));
            co_return std::unexpected(TranscriptionError::other(message));
        }
    }
    const QJsonValue text = document.object().value(QStringLiteral("text"));
    if (!text.isString()) {
        VoiceLog::print(QStringLiteral("[voice] transcription response missing 'text' field"));
        co_return std::unexpected(TranscriptionError::invalidResponse());
    }
    co_return VoiceTranscript{text.toString()};
}

QCoro::Task<TranscriptionResult> NoOpVoiceTranscriber::transcribe(QByteArray, std::stop_token,
                                                                  std::chrono::seconds) const
{
    co_return std::unexpected(TranscriptionError::disabled());
}

} // namespace tessivane
