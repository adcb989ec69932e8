#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;

namespace tessivane {

// Answers the agent finished that Telegram had not taken yet when the bot
// stopped (the chat was waiting out a 429): kept in an owner-only file of the
// bot's own until Telegram confirms each, so a stop, a quit or a kill loses
// none. The next start sends them, in order within each chat, before anything
// newer there (the engine queues them with the chat's other unshown answers).
// Main thread.
//
// The file holds at most kMaxAnswers entries and kMaxKeptLength characters of
// text in all. An answer that does not fit (longer than kMaxAnswerLength, or
// no room left) is kept as a note instead, and its chat is told that an answer
// could not be delivered; one note per chat covers every such answer of it
// this run (the last run's note stays apart).
//
// Every change is on disk before it returns, except an answer's growth while
// it waits (the agent writes on): that is written at most once per
// `growthInterval`, and at flush() and destruction, so a chatty agent during a
// long 429 does not rewrite the whole file on every delta.
class UndeliveredAnswers {
public:
    using Output = std::function<void(const QString &line)>;

    static constexpr std::size_t kMaxAnswers = 64;
    static constexpr qsizetype kMaxAnswerLength = 32 * 1024; // UTF-16 units
    static constexpr qsizetype kMaxKeptLength = 256 * 1024;
    // A file written within the bounds above is far smaller (a character
    // takes at most six bytes as JSON); anything larger is not ours.
    static constexpr qint64 kMaxFileBytes = 2 * 1024 * 1024;
    // Nor does it hold more values and keys than this: the bound holds before
    // a file of many small values (a few bytes each) grows a tree of tens of MB.
    static constexpr std::size_t kMaxFileValues = 16 + kMaxAnswers * 16;
    // Starts on which an answer could not go before its chat is told it is lost.
    static constexpr int kStartsBeforeGivingUp = 3;
    static constexpr std::chrono::milliseconds kGrowthInterval{1000};

    // What a chat is told in place of an answer that cannot be delivered.
    static const QString &lostNotice();

    struct Answer {
        std::uint64_t key = 0; // this run's name for it, never written
        std::int64_t chatId = 0;
        std::int64_t userId = 0;
        std::optional<QString> text; // none: a note that an answer could not be kept
        int failedStarts = 0;
        int standsFor = 1; // a note: the answers of this run it stands for
        bool lastRun = false; // read from the file at this start
    };

    // `botKey` names the Telegram bot the answers belong to (its token's
    // number): a file left by another token is not sent from this one.
    UndeliveredAnswers(QString path, QString botKey, Output output,
                       std::chrono::milliseconds growthInterval = kGrowthInterval);
    // Writes growth not yet on disk.
    ~UndeliveredAnswers();
    UndeliveredAnswers(const UndeliveredAnswers &) = delete;
    UndeliveredAnswers &operator=(const UndeliveredAnswers &) = delete;

    // Reads the file. A file that is not sound (not a regular file of ours,
    // too large, nested too deep, not of the expected form) counts as empty,
    // is removed, and the console is told in one line.
    void load();
    const std::deque<Answer> &answers() const { return m_answers; }

    // Who asked for the answer the chat is finishing now.
    void setAsker(std::int64_t chatId, std::int64_t userId) { m_askers[chatId] = userId; }
    // Keeps the chat's answer on disk before it returns, or a note in its
    // place (also for a text of none: more than can be known); nullopt when
    // there is no room even for that (the console is told).
    std::optional<std::uint64_t> keep(std::int64_t chatId, const std::optional<QString> &text);
    // Telegram took it (or it is dropped): gone from disk. A note goes with
    // the last answer it stands for.
    void forget(std::uint64_t key);
    // Telegram took the answer's first part: what remains is kept. Or the
    // answer grew while it waited: past the bounds it becomes a note.
    void keepRest(std::uint64_t key, const std::optional<QString> &rest);
    // The answer grew while it waited, nothing of it shown meanwhile: written
    // within the growth interval. A text that does not start with the one kept
    // (or that makes it a note) is written at once, as keepRest() does.
    void keepGrown(std::uint64_t key, const std::optional<QString> &text);
    // Writes growth not yet on disk now (the bot stops).
    void flush();
    // How often the file was written or removed: the tests' measure of disk work.
    std::size_t writes() const { return m_writes; }
    // A fresh session in the chat: the answers of the last run still kept for
    // it are gone from disk. The characters of text they held.
    qsizetype forgetLastRun(std::int64_t chatId);
    // It could not go at this start; the number of such starts so far.
    int failedAtStart(std::uint64_t key);

private:
    // The entry of `key`, or end().
    std::deque<Answer>::iterator entry(std::uint64_t key);
    // Sets the entry's text, or makes it a note past the bounds; true when it became one.
    bool setText(Answer &answer, const std::optional<QString> &text);
    void write();
    qsizetype keptLength() const;

    QString m_path;
    QString m_botKey;
    Output m_output;
    std::deque<Answer> m_answers;
    std::map<std::int64_t, std::int64_t> m_askers;
    std::uint64_t m_nextKey = 1;
    std::chrono::milliseconds m_growthInterval;
    // Growth not yet on disk; the timer writes it. Nothing else is queued.
    bool m_dirty = false;
    std::unique_ptr<QTimer> m_growthTimer; // made on first growth
    std::size_t m_writes = 0;
};

} // namespace tessivane
