#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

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
// could not be delivered; one note per chat covers every such answer of it.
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

    // What a chat is told in place of an answer that cannot be delivered.
    static const QString &lostNotice();

    struct Answer {
        std::uint64_t key = 0; // this run's name for it, never written
        std::int64_t chatId = 0;
        std::int64_t userId = 0;
        std::optional<QString> text; // none: a note that an answer could not be kept
        int failedStarts = 0;
        int standsFor = 1; // a note: the answers of this run it stands for
    };

    // `botKey` names the Telegram bot the answers belong to (its token's
    // number): a file left by another token is not sent from this one.
    UndeliveredAnswers(QString path, QString botKey, Output output);

    // Reads the file. A file that is not sound (not a regular file of ours,
    // too large, nested too deep, not of the expected form) counts as empty,
    // is removed, and the console is told in one line.
    void load();
    const std::deque<Answer> &answers() const { return m_answers; }

    // Who asked for the answer the chat is finishing now.
    void setAsker(std::int64_t chatId, std::int64_t userId) { m_askers[chatId] = userId; }
    // Keeps the chat's answer on disk before it returns, or a note in its
    // place; nullopt when there is no room even for that (the console is told).
    std::optional<std::uint64_t> keep(std::int64_t chatId, const QString &text);
    // Telegram took it (or it is dropped): gone from disk. A note goes with
    // the last answer it stands for.
    void forget(std::uint64_t key);
    // Telegram took the answer's first part: what remains is kept. Or the
    // answer grew while it waited: past the bounds it becomes a note.
    void keepRest(std::uint64_t key, const QString &rest);
    // It could not go at this start; the number of such starts so far.
    int failedAtStart(std::uint64_t key);

private:
    // The entry of `key`, or end().
    std::deque<Answer>::iterator entry(std::uint64_t key);
    void write();
    qsizetype keptLength() const;

    QString m_path;
    QString m_botKey;
    Output m_output;
    std::deque<Answer> m_answers;
    std::map<std::int64_t, std::int64_t> m_askers;
    std::uint64_t m_nextKey = 1;
};

} // namespace tessivane
