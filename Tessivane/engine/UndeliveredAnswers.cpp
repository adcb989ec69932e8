#include "Tessivane/engine/UndeliveredAnswers.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/SafeFile.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/AccessControlling.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <expected>
#include <vector>

#include <unistd.h>

namespace tessivane {

namespace {

constexpr int kFileVersion = 1;

// The file's entries; an error text when it is not of the form we write.
std::expected<std::deque<UndeliveredAnswers::Answer>, QString> decode(const Json &json, const QString &botKey,
                                                                      bool *otherBot)
{
    if (const auto object = JsonRead::expectObject(json, "the file"); !object)
        return std::unexpected(object.error().message);
    const auto version = JsonRead::requiredInt(json, "version");
    if (!version)
        return std::unexpected(version.error().message);
    if (*version != kFileVersion)
        return std::unexpected(QStringLiteral("version %1 is not known").arg(*version));
    const auto bot = JsonRead::requiredString(json, "bot");
    if (!bot)
        return std::unexpected(bot.error().message);
    const auto list = json.find("answers");
    if (list == json.end() || !list->is_array())
        return std::unexpected(QStringLiteral("key \"answers\" is not a list"));
    if (list->size() > UndeliveredAnswers::kMaxAnswers)
        return std::unexpected(QStringLiteral("more than %1 answers").arg(UndeliveredAnswers::kMaxAnswers));
    std::deque<UndeliveredAnswers::Answer> answers;
    qsizetype length = 0;
    for (const Json &entry : *list) {
        if (const auto object = JsonRead::expectObject(entry, "an answer"); !object)
            return std::unexpected(object.error().message);
        const auto chat = JsonRead::requiredInt(entry, "chat");
        const auto user = JsonRead::requiredInt(entry, "user");
        const auto text = JsonRead::optionalString(entry, "text");
        const auto failed = JsonRead::optionalInt(entry, "failedStarts");
        if (!chat || !user || !text || !failed)
            return std::unexpected(!chat ? chat.error().message
                                   : !user ? user.error().message
                                   : !text ? text.error().message
                                           : failed.error().message);
        if (*text && (*text)->size() > UndeliveredAnswers::kMaxAnswerLength)
            return std::unexpected(QStringLiteral("an answer is longer than %1").arg(UndeliveredAnswers::kMaxAnswerLength));
        length += *text ? (*text)->size() : 0;
        if (length > UndeliveredAnswers::kMaxKeptLength)
            return std::unexpected(QStringLiteral("the answers are longer than %1").arg(UndeliveredAnswers::kMaxKeptLength));
        const int failedStarts = int(std::clamp<std::int64_t>(failed->value_or(0), 0, 1000));
        answers.push_back(UndeliveredAnswers::Answer{0, *chat, *user, *text, failedStarts, 1});
    }
    *otherBot = *bot != botKey;
    return answers;
}

enum class Outcome { delivered, stopped, failed };

// One message, tried until Telegram takes it: a 429 is waited out, other
// failures are tried three times. The bot's stop ends the wait.
QCoro::Task<Outcome> sendOne(const UndeliveredAnswers::Delivery &delivery, std::int64_t chatId, QString text)
{
    const std::stop_token stop = delivery.sender->stopToken();
    int failures = 0;
    for (;;) {
        const auto sent = co_await delivery.sender->sendMessage(chatId, text, std::nullopt, stop);
        if (sent)
            co_return Outcome::delivered;
        if (stop.stop_requested())
            co_return Outcome::stopped;
        delivery.output(QStringLiteral("[send-error] undelivered-answer chat=%1 err=%2")
                            .arg(chatId)
                            .arg(sent.error().description()));
        const bool rateLimited = sent.error().kind() == TelegramError::Kind::rateLimited;
        if (!rateLimited && ++failures == 3)
            co_return Outcome::failed;
        std::chrono::nanoseconds wait = delivery.retryStep * std::max(failures, 1);
        if (rateLimited)
            wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::seconds(sent.error().retryAfter()));
        const bool waited = co_await sleepFor(wait, stop);
        if (!waited)
            co_return Outcome::stopped;
    }
}

// The chat's kept answers, in order. One that cannot go holds back those after
// it until the next start, unless it has now failed often enough: then the
// chat is told it is lost and the next one goes.
QCoro::Task<> deliverChat(UndeliveredAnswers::Delivery delivery, std::int64_t chatId, std::vector<std::uint64_t> keys)
{
    for (const std::uint64_t key : keys) {
        const auto answer = delivery.store->find(key);
        if (!answer)
            continue;
        const bool note = !answer->text;
        QString rest = answer->text.value_or(UndeliveredAnswers::lostNotice());
        Outcome outcome = Outcome::delivered;
        while (!rest.isEmpty()) {
            const qsizetype cut = rest.size() > TelegramMessageSender::maxMessageLength
                                      ? TelegramMessageSender::fittingPrefixLength(rest)
                                      : rest.size();
            outcome = co_await sendOne(delivery, chatId, rest.left(cut));
            if (outcome != Outcome::delivered)
                break;
            rest = rest.mid(cut);
            if (rest.isEmpty())
                delivery.store->forget(key);
            else
                delivery.store->keepRest(key, rest);
        }
        if (outcome == Outcome::stopped)
            co_return;
        if (outcome == Outcome::delivered) {
            delivery.output(note ? QStringLiteral("[undelivered] chat=%1 told that an answer could not be delivered")
                                       .arg(chatId)
                                 : QStringLiteral("[undelivered] an answer held back when the bot stopped was "
                                                  "delivered chat=%1")
                                       .arg(chatId));
            continue;
        }
        if (delivery.store->failedAtStart(key) < UndeliveredAnswers::kStartsBeforeGivingUp) {
            delivery.output(QStringLiteral("[undelivered] an answer could not be delivered chat=%1; it is tried "
                                           "again at the next start")
                                .arg(chatId));
            co_return;
        }
        delivery.store->forget(key);
        Outcome told = Outcome::failed;
        if (!note)
            told = co_await sendOne(delivery, chatId, UndeliveredAnswers::lostNotice());
        if (told == Outcome::stopped)
            co_return;
        delivery.output(told == Outcome::delivered
                            ? QStringLiteral("[undelivered] an answer could not be delivered after %1 starts chat=%2; "
                                             "the chat was told")
                                  .arg(UndeliveredAnswers::kStartsBeforeGivingUp)
                                  .arg(chatId)
                            : QStringLiteral("[undelivered] an answer could not be delivered after %1 starts chat=%2, "
                                             "nor the chat told; it is dropped")
                                  .arg(UndeliveredAnswers::kStartsBeforeGivingUp)
                                  .arg(chatId));
    }
}

} // namespace

const QString &UndeliveredAnswers::lostNotice()
{
    static const QString notice =
        QStringLiteral("An answer from before the bot stopped could not be delivered.");
    return notice;
}

UndeliveredAnswers::UndeliveredAnswers(QString path, QString botKey, Output output)
    : m_path(std::move(path))
    , m_botKey(std::move(botKey))
    , m_output(std::move(output))
{
}

void UndeliveredAnswers::load()
{
    m_answers.clear();
    const QFileInfo info(m_path);
    const auto folder = SafeFile::openFolderBelow(info.absolutePath(), {}, false);
    if (!folder)
        return; // no folder yet: nothing was kept
    struct stat status {};
    const auto bytes = SafeFile::readRegularFileAt(folder->get(), QFile::encodeName(info.fileName()), kMaxFileBytes,
                                                   &status, SafeFile::Links::refuse);
    QString problem;
    std::deque<Answer> answers;
    bool otherBot = false;
    if (!bytes) {
        if (bytes.error().kind == SafeFile::ReadError::Kind::missing)
            return;
        problem = bytes.error().description();
    } else if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        // Ours are owner-only: one another user could have written is not.
        problem = QStringLiteral("others may write to it");
    } else if (auto json = JsonRead::parse(*bytes); !json) {
        problem = json.error().message;
    } else if (auto decoded = decode(*json, m_botKey, &otherBot); !decoded) {
        problem = decoded.error();
    } else {
        answers = std::move(*decoded);
    }
    if (!problem.isEmpty()) {
        m_output(QStringLiteral("[undelivered] the answers kept from the last run are ignored (%1): %2")
                     .arg(problem, m_path));
        QFile::remove(m_path);
        return;
    }
    if (otherBot) {
        m_output(QStringLiteral("[undelivered] %1 answer(s) kept from the last run belong to the bot's former token "
                                "and are dropped")
                     .arg(answers.size()));
        QFile::remove(m_path);
        return;
    }
    for (Answer &answer : answers)
        answer.key = m_nextKey++;
    m_answers = std::move(answers);
}

std::optional<UndeliveredAnswers::Answer> UndeliveredAnswers::find(std::uint64_t key) const
{
    const auto it = std::find_if(m_answers.begin(), m_answers.end(), [key](const Answer &a) { return a.key == key; });
    if (it == m_answers.end())
        return std::nullopt;
    return *it;
}

qsizetype UndeliveredAnswers::keptLength() const
{
    qsizetype length = 0;
    for (const Answer &answer : m_answers)
        length += answer.text ? answer.text->size() : 0;
    return length;
}

std::optional<std::uint64_t> UndeliveredAnswers::keep(std::int64_t chatId, const QString &text)
{
    const auto asker = m_askers.find(chatId);
    const std::int64_t userId = asker != m_askers.end() ? asker->second : chatId;
    Answer answer{m_nextKey++, chatId, userId, text, 0, 1};
    const bool fits = text.size() <= kMaxAnswerLength && keptLength() + text.size() <= kMaxKeptLength
                      && m_answers.size() < kMaxAnswers;
    if (!fits) {
        // A note in its place: one per chat says it for all of them.
        const auto noted = std::find_if(m_answers.begin(), m_answers.end(),
                                        [chatId](const Answer &a) { return a.chatId == chatId && !a.text; });
        if (noted != m_answers.end()) {
            ++noted->standsFor;
            return noted->key;
        }
        if (m_answers.size() >= kMaxAnswers) {
            m_output(QStringLiteral("[undelivered] no room to keep an answer of chat=%1 on disk; a stop before "
                                    "Telegram takes it loses it")
                         .arg(chatId));
            return std::nullopt;
        }
        answer.text.reset();
    }
    m_answers.push_back(std::move(answer));
    write();
    return m_answers.back().key;
}

void UndeliveredAnswers::forget(std::uint64_t key)
{
    const auto it = std::find_if(m_answers.begin(), m_answers.end(), [key](const Answer &a) { return a.key == key; });
    if (it == m_answers.end())
        return;
    if (!it->text && --it->standsFor > 0)
        return;
    m_answers.erase(it);
    write();
}

void UndeliveredAnswers::keepRest(std::uint64_t key, const QString &rest)
{
    const auto it = std::find_if(m_answers.begin(), m_answers.end(), [key](const Answer &a) { return a.key == key; });
    if (it == m_answers.end() || !it->text)
        return;
    // It may grow (the agent wrote on while it waited): past the bounds it
    // becomes a note, as keep() makes one.
    const qsizetype others = keptLength() - it->text->size();
    if (rest.size() > kMaxAnswerLength || others + rest.size() > kMaxKeptLength)
        it->text.reset();
    else
        it->text = rest;
    write();
}

int UndeliveredAnswers::failedAtStart(std::uint64_t key)
{
    const auto it = std::find_if(m_answers.begin(), m_answers.end(), [key](const Answer &a) { return a.key == key; });
    if (it == m_answers.end())
        return kStartsBeforeGivingUp;
    const int failed = ++it->failedStarts;
    write();
    return failed;
}

void UndeliveredAnswers::write()
{
    if (m_answers.empty()) {
        if (QFile::exists(m_path) && !QFile::remove(m_path))
            m_output(QStringLiteral("[undelivered] could not remove %1").arg(m_path));
        return;
    }
    Json list = Json::array();
    for (const Answer &answer : m_answers) {
        Json entry{{"chat", answer.chatId}, {"user", answer.userId}};
        if (answer.text)
            entry["text"] = toStd(*answer.text);
        if (answer.failedStarts > 0)
            entry["failedStarts"] = answer.failedStarts;
        list.push_back(std::move(entry));
    }
    const Json file{{"version", kFileVersion}, {"bot", toStd(m_botKey)}, {"answers", std::move(list)}};
    if (const auto written = writeJsonFile(m_path, file); !written)
        m_output(QStringLiteral("[undelivered] could not keep the answers not yet delivered: %1").arg(written.error()));
}

QCoro::Task<> UndeliveredAnswers::deliver(Delivery delivery)
{
    // Each entry is looked at once: what is kept while this runs waits for its own finish.
    std::vector<Answer> held(delivery.store->answers().begin(), delivery.store->answers().end());
    std::map<std::int64_t, std::vector<std::uint64_t>> byChat;
    std::vector<std::int64_t> chats;
    for (const Answer &answer : held) {
        const bool allowed = co_await delivery.access->isAllowed(answer.userId);
        if (delivery.sender->stopToken().stop_requested())
            co_return;
        if (!allowed) {
            delivery.output(QStringLiteral("[undelivered] an answer for chat=%1 is dropped: user %2 may no longer "
                                           "use the bot")
                                .arg(answer.chatId)
                                .arg(answer.userId));
            delivery.store->forget(answer.key);
            continue;
        }
        if (!byChat.contains(answer.chatId))
            chats.push_back(answer.chatId);
        byChat[answer.chatId].push_back(answer.key);
    }
    // Chats apart: one that Telegram keeps waiting holds back no other.
    std::vector<std::shared_ptr<TaskHandle>> running;
    for (const std::int64_t chatId : chats) {
        running.push_back(std::make_shared<TaskHandle>());
        running.back()->adopt(deliverChat(delivery, chatId, byChat[chatId]));
    }
    for (const auto &chat : running)
        co_await chat->wait();
}

} // namespace tessivane
