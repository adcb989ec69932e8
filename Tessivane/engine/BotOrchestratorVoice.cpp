// Voice notes in, spoken replies out.
#include "Tessivane/engine/BotOrchestrator.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/TypingIndicator.h"
#include "Tessivane/telegram/TelegramFileHandler.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/voice/VoiceSynthesizing.h"
#include "Tessivane/voice/VoiceTags.h"
#include "Tessivane/voice/VoiceTranscribing.h"

namespace tessivane {

namespace {

// Prepended to a transcript just when a voice synthesizer is set; without one the prompt carries
// the bare transcript.
const QString kVoicePrefix = QStringLiteral("[Voice message from user] ");

} // namespace

// Downloads the note, transcribes it, then either starts a turn with the text through runClaude or
// sends the error to the chat. The ticket identifies this note to the chat, and endPreparing must
// get it before the turn starts or the failure is reported.
QCoro::Task<> BotOrchestrator::handleVoice(std::int64_t chatId, std::int64_t userId, TGVoice voice,
                                           std::int64_t messageId, std::optional<QString> replyContext,
                                           std::uint64_t ticket)
{
    // The coroutine's frame owns a reference to this object, so the members are still valid when
    // it resumes after a co_await.
    auto keep = shared_from_this();
    output(QStringLiteral("[voice] Duration: %1s").arg(voice.duration));
    if (m_isStopped)
        co_return;
    // The poll is stopped when the bot stops; so is the transcription, and its tools.
    const std::stop_token botStop = m_pollTask ? m_pollTask->token() : std::stop_token();
    // A stop of the chat sent after the note (/stop, /new, the buttons) ends it too.
    const std::stop_token chatStop = chat(chatId).preparingEnd(ticket);
    // transcribe takes a single token, so both stops are funnelled into one source. It is declared
    // before the callbacks because they hold a reference to it and must be destroyed first. A
    // token that has already been stopped fires its callback during construction.
    std::stop_source ended;
    const std::stop_callback byBot(botStop, [&ended] { ended.request_stop(); });
    const std::stop_callback byChat(chatStop, [&ended] { ended.request_stop(); });
    const std::stop_token stop = ended.get_token();
    m_typingIndicator->start(chatId, QStringLiteral("typing"));

    QString failure;
    // The download gets no stop token, so a stop that arrives meanwhile is acted on once the
    // download has ended.
    const auto downloaded = co_await m_fileHandler->downloadVoice(voice.fileId);
    // A download that fails after a stop takes the else branch, where the stop check ends the note
    // without reporting the error.
    if (!downloaded && !stop.stop_requested()) {
        failure = downloaded.error().description();
    } else {
        // Stays empty when a stop came first. It is dereferenced further down only after the stop
        // check has passed, and a stop request can't be withdrawn, so by then transcribe has run.
        std::optional<TranscriptionResult> transcribed;
        if (!stop.stop_requested())
            transcribed = co_await m_voiceTranscriber->transcribe(downloaded->bytes, stop,
                                                                   std::chrono::seconds(voice.duration));
        if (stop.stop_requested()) {
            // The bot or the chat was stopped: the stop's reply was the note's
            // outcome, and nothing more is said of it. The chat's stop ended the typing.
            if (m_isStopped || botStop.stop_requested())
                m_typingIndicator->stop(chatId);
            else
                chat(chatId).endPreparing(ticket, true);
            output(QStringLiteral("[voice] transcription stopped chat=%1").arg(chatId));
            co_return;
        }
        if (!*transcribed) {
            failure = (*transcribed).error().description();
        } else {
            const QString transcript = (*transcribed)->text;
            // The log gets at most the first 100 graphemes; the prompt gets the whole transcript.
            output(QStringLiteral("[transcribed] ") + Graphemes::left(transcript, 100));
            // With a synthesizer, reply context "R" and transcript "hi", the prompt becomes "R", a
            // blank line, then "[Voice message from user] hi".
            QString prompt = m_voiceSynthesizer ? kVoicePrefix + transcript : transcript;
            if (replyContext)
                prompt = *replyContext + QStringLiteral("\n\n") + prompt;
            // The typing loop goes on; the turn takes it over.
            chat(chatId).endPreparing(ticket, false);
            co_await runClaude(chatId, userId, prompt, messageId, {}, ticket);
            co_return;
        }
    }
    // An earlier prompt still waiting runs after all.
    chat(chatId).endPreparing(ticket, true);
    // A turn still relaying its reply ends the typing itself when it ends.
    if (!chat(chatId).lastEventTime)
        m_typingIndicator->stop(chatId);
    output(QStringLiteral("[media] voice error chat=%1 err=%2").arg(chatId).arg(failure));
    co_await sendText(chatId, QStringLiteral("Could not transcribe voice message: ") + failure, std::nullopt,
                      QStringLiteral("voice-transcribe"));
}

// Ends a reply that may contain voice chunks. spokenVoiceChunks is how many leading chunks were
// already spoken, so that they aren't repeated here. The text is taken by value, which keeps it
// alive in the frame across the awaits.
QCoro::Task<> BotOrchestrator::finishVoiceReply(std::int64_t chatId, QString text, int spokenVoiceChunks,
                                                std::optional<TGInlineKeyboardMarkup> keyboard, std::stop_token token)
{
    auto keep = shared_from_this();
    const VoiceTagParse parsed = parseVoiceTags(text);
    if (parsed.voiceChunks.isEmpty()) {
        co_await finishLiveMessage(chatId, keyboard, QStringLiteral("claude-done"), token);
        co_return;
    }
    // With 3 chunks and 1 spoken, the last 2 remain. The min caps the offset at the list's end, so
    // a count of 5 against 3 chunks leaves nothing to speak.
    const QStringList toSpeak = parsed.voiceChunks.mid(std::min<qsizetype>(spokenVoiceChunks, parsed.voiceChunks.size()));
    // With no text beside the voice chunks there is nothing to leave in the live message, so it is
    // deleted. A failed deletion is only logged and the chunks are still spoken.
    if (parsed.text.trimmed().isEmpty()) {
        const auto deleted = co_await m_messageSender->deleteLiveMessage(chatId);
        if (!deleted)
            output(QStringLiteral("[voice] failed to delete live message chat=%1 err=%2")
                       .arg(chatId)
                       .arg(deleted.error().description()));
        for (qsizetype i = 0; i < toSpeak.size(); ++i) {
            std::optional<TGInlineKeyboardMarkup> chunkKeyboard;
            // No text message remains to hold the keyboard, so it goes with the last chunk.
            if (i + 1 == toSpeak.size())
                chunkKeyboard = keyboard;
            co_await speakVoiceChunk(chatId, toSpeak[i], chunkKeyboard, token);
        }
        co_return;
    }
    // The live message must hold the parsed text before finishLiveMessage completes it. The
    // keyboard goes there, so the voice notes that follow carry none.
    m_messageSender->replaceText(chatId, parsed.text);
    co_await finishLiveMessage(chatId, keyboard, QStringLiteral("claude-done-voice"), token);
    for (const QString &chunk : toSpeak) {
        const std::optional<TGInlineKeyboardMarkup> none;
        co_await speakVoiceChunk(chatId, chunk, none, token);
    }
}

// Speaks one chunk, falling back to text if synthesis or sending fails. Callers await each call
// before the next, which keeps the chunks in order.
QCoro::Task<> BotOrchestrator::speakVoiceChunk(std::int64_t chatId, QString chunk,
                                               std::optional<TGInlineKeyboardMarkup> keyboard, std::stop_token token)
{
    auto keep = shared_from_this();
    if (!m_voiceSynthesizer || sendingIsOver(token))
        co_return;
    m_typingIndicator->start(chatId, QStringLiteral("record_voice"));
    const auto synthesized = co_await m_voiceSynthesizer->synthesize(chunk, token);
    // Stopped before the result is looked at, so that the exits below needn't do it.
    m_typingIndicator->stop(chatId);
    // Once the bot stops nothing more is said, in voice or in text.
    if (sendingIsOver(token))
        co_return;
    QString failure;
    if (!synthesized) {
        failure = synthesized.error().description();
    } else {
        const QByteArray audio = synthesized->bytes;
        const auto sent = co_await m_messageSender->sendVoice(chatId, audio, keyboard, token);
        if (sent) {
            output(QStringLiteral("[voice] sent voice note chat=%1 len=%2").arg(chatId).arg(audio.size()));
            co_return;
        }
        // Stopped while it waited out the chat's rate limit: nothing more is said.
        if (sendingIsOver(token))
            co_return;
        failure = sent.error().description();
    }
    // Reached by a failed send as well as a failed synthesis; err tells which error it was.
    output(QStringLiteral("[voice] synthesis failed chat=%1 err=%2").arg(chatId).arg(failure));
    // The chunk itself is sent as text, so the user still gets its words.
    co_await sendText(chatId, chunk, std::nullopt, QStringLiteral("voice-fallback"), token);
}

// Speaks the chunks in fullText that the counter doesn't cover yet, then advances it. The counter
// is a reference, so the caller's variable must outlive this coroutine.
QCoro::Task<> BotOrchestrator::speakCompletedVoiceChunks(std::int64_t chatId, QString fullText, int &spokenVoiceChunks,
                                                         std::stop_token token)
{
    auto keep = shared_from_this();
    if (!m_voiceSynthesizer)
        co_return;
    const QStringList chunks = parseVoiceTags(fullText).voiceChunks;
    // The counter works as an index into a fresh parse, so chunks already spoken must keep their
    // positions as the text grows.
    const QStringList fresh = chunks.mid(std::min<qsizetype>(spokenVoiceChunks, chunks.size()));
    for (const QString &chunk : fresh) {
        const std::optional<TGInlineKeyboardMarkup> none;
        co_await speakVoiceChunk(chatId, chunk, none, token);
    }
    // Going from 1 spoken to 3 chunks adds 2. Chunks that fell back to text count too. The update
    // comes after the awaits, so overlapping calls on one counter would speak the same chunks
    // twice.
    spokenVoiceChunks += int(fresh.size());
}

} // namespace tessivane
