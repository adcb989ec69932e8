#include "Tessivane/engine/UndeliveredAnswers.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <expected>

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
        answers.push_back(UndeliveredAnswers::Answer{0, *chat, *user, *text, failedStarts, 1, true});
    }
    *otherBot = *bot != botKey;
    return answers;
}

} // namespace

const QString &UndeliveredAnswers::lostNotice()
{
    static const QString notice =
        QStringLiteral("An answer from before the bot stopped could not be delivered.");
    return notice;
}

UndeliveredAnswers::UndeliveredAnswers(QString path, QString botKey, Output output,
                                       std::chrono::milliseconds growthInterval)
    : m_path(std::move(path))
    , m_botKey(std::move(botKey))
    , m_output(std::move(output))
    , m_growthInterval(growthInterval)
{
}

UndeliveredAnswers::~UndeliveredAnswers()
{
    flush();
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
    } else if (auto json = JsonRead::parse(*bytes, kMaxFileValues); !json) {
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

std::deque<UndeliveredAnswers::Answer>::iterator UndeliveredAnswers::entry(std::uint64_t key)
{
    return std::find_if(m_answers.begin(), m_answers.end(), [key](const Answer &a) { return a.key == key; });
}

qsizetype UndeliveredAnswers::keptLength() const
{
    qsizetype length = 0;
    for (const Answer &answer : m_answers)
        length += answer.text ? answer.text->size() : 0;
    return length;
}

std::optional<std::uint64_t> UndeliveredAnswers::keep(std::int64_t chatId, const std::optional<QString> &text)
{
    const auto asker = m_askers.find(chatId);
    const std::int64_t userId = asker != m_askers.end() ? asker->second : chatId;
    Answer answer{m_nextKey++, chatId, userId, text, 0, 1};
    const bool fits = text && text->size() <= kMaxAnswerLength && keptLength() + text->size() <= kMaxKeptLength
                      && m_answers.size() < kMaxAnswers;
    if (!fits) {
        // A note in its place: one per chat says it for all of this run's.
        // The last run's stays apart, as a fresh session drops it alone.
        const auto noted = std::find_if(m_answers.begin(), m_answers.end(), [chatId](const Answer &a) {
            return a.chatId == chatId && !a.text && !a.lastRun;
        });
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
    const auto it = entry(key);
    if (it == m_answers.end())
        return;
    if (!it->text && --it->standsFor > 0)
        return;
    m_answers.erase(it);
    write();
}

bool UndeliveredAnswers::setText(Answer &answer, const std::optional<QString> &text)
{
    // It may grow (the agent wrote on while it waited): past the bounds it
    // becomes a note, as keep() makes one.
    const qsizetype others = keptLength() - answer.text->size();
    if (!text || text->size() > kMaxAnswerLength || others + text->size() > kMaxKeptLength) {
        answer.text.reset();
        return true;
    }
    answer.text = text;
    return false;
}

void UndeliveredAnswers::keepRest(std::uint64_t key, const std::optional<QString> &rest)
{
    const auto it = entry(key);
    if (it == m_answers.end() || !it->text)
        return;
    setText(*it, rest);
    write();
}

void UndeliveredAnswers::keepGrown(std::uint64_t key, const std::optional<QString> &text)
{
    const auto it = entry(key);
    if (it == m_answers.end() || !it->text || it->text == text)
        return;
    // Anything but growth (a part went meanwhile, or more than can be known)
    // is on disk at once: a kill must not bring back what Telegram took.
    if (!text || !text->startsWith(*it->text)) {
        keepRest(key, text);
        return;
    }
    if (setText(*it, text)) {
        write();
        return;
    }
    m_dirty = true;
    if (!m_growthTimer) {
        m_growthTimer = std::make_unique<QTimer>();
        m_growthTimer->setSingleShot(true);
        QObject::connect(m_growthTimer.get(), &QTimer::timeout, [this] { flush(); });
    }
    if (!m_growthTimer->isActive())
        m_growthTimer->start(m_growthInterval);
}

void UndeliveredAnswers::flush()
{
    if (m_dirty)
        write();
}

qsizetype UndeliveredAnswers::forgetLastRun(std::int64_t chatId)
{
    qsizetype length = 0;
    // None of this run's answers joins them (a note of this run stands apart).
    const auto gone = std::erase_if(m_answers, [chatId, &length](const Answer &a) {
        if (a.chatId != chatId || !a.lastRun)
            return false;
        length += a.text ? a.text->size() : 0;
        return true;
    });
    if (gone > 0)
        write();
    return length;
}

int UndeliveredAnswers::failedAtStart(std::uint64_t key)
{
    const auto it = entry(key);
    if (it == m_answers.end())
        return kStartsBeforeGivingUp;
    const int failed = ++it->failedStarts;
    write();
    return failed;
}

void UndeliveredAnswers::write()
{
    // Whatever grew is in this write too.
    m_dirty = false;
    if (m_growthTimer)
        m_growthTimer->stop();
    ++m_writes;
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

} // namespace tessivane
