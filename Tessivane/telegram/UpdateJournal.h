#pragma once

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tessivane {

// The updates a bot received and has not handled yet, kept on disk so that a
// stop, a quit or a crash hands them out again at the next start. One JSON line
// per event, appended: {"update": {...}} when an update comes in, {"handled": id}
// when it was handled, {"note": id, "value": {...}} when the reader noted what it
// needs to handle an open update again (the last note counts; it goes with the
// update). Readers pass over lines they do not know. Appends are plain writes (they outlive a killed process);
// the poller syncs the file to disk before it confirms a batch to Telegram. The
// file is rewritten with only the open updates when it has grown.
//
// Bounded: past maxOpen open updates one is dropped (the poller tells the
// owner's console), so a bot that never handles anything cannot grow it without
// end. The oldest update of a sender who may not use the bot goes first, so
// strangers writing in a group never push out the owner's message.
//
// A write that fails (a full disk, a read-only remount, a path taken) is told by
// append: the updates it held are unkept until a later write puts every open
// update on disk again (the file is then rewritten whole).
class UpdateJournal {
public:
    static constexpr std::size_t maxOpen = 1000;

    // Whether the user may use the bot; updates without a sender count as not.
    using SenderCheck = std::function<bool(std::int64_t userId)>;

    struct Appended {
        // Dropped past the bound, by id.
        std::vector<std::int64_t> dropped;
        // False when the batch is not on disk: a crash would lose it.
        bool kept = true;
    };

    explicit UpdateJournal(QString path);
    ~UpdateJournal();
    UpdateJournal(const UpdateJournal &) = delete;
    UpdateJournal &operator=(const UpdateJournal &) = delete;

    const QString &path() const { return m_path; }
    // The updates not yet handled, by id.
    const std::map<std::int64_t, TGUpdate> &open() const { return m_open; }
    // The reader's note on an open update; nullopt when it has none.
    std::optional<Json> noteOf(std::int64_t updateId) const;
    // The highest update id the journal ever held; nullopt when none.
    std::optional<std::int64_t> highestId() const { return m_highest; }

    // Appends the updates in one write; past the bound, updates of senders
    // `allowed` refuses are dropped first (without it, the oldest).
    Appended append(const QList<TGUpdate> &updates, const SenderCheck &allowed = {});
    // The update was handled: it is not handed out again. False when it was not open.
    bool remove(std::int64_t updateId);
    // Notes `value` beside the open update, replacing an earlier note. False
    // when the update is not open.
    bool annotate(std::int64_t updateId, const Json &value);
    // Rewrites the file with only the open updates when it holds many lines
    // besides. The offset file must be past every update it held by then.
    void compactIfGrown();
    // Rewrites the file with only the open updates; false when that failed.
    bool compact();
    // Open updates that may be missing from the file since a write failed; empty
    // when every open update is on disk.
    const std::set<std::int64_t> &unkept() const { return m_unkept; }
    // Why the last write failed, naming the file.
    const QString &lastError() const { return m_lastError; }
    // The descriptor to sync (fdatasync) from another thread; -1 when none.
    int descriptor() const { return m_fd; }

private:
    void read();
    bool openForAppend();
    bool write(const QByteArray &bytes);
    void noteFailure(int error);
    // The ids to drop so that at most maxOpen stay open.
    std::vector<std::int64_t> overTheBound(const SenderCheck &allowed) const;

    QString m_path;
    int m_fd = -1;
    std::map<std::int64_t, TGUpdate> m_open;
    std::map<std::int64_t, Json> m_notes;
    std::optional<std::int64_t> m_highest;
    // Lines in the file now.
    std::size_t m_lines = 0;
    bool m_endsMidLine = false;
    // A write failed: the file may lack lines, and is rewritten whole next time.
    bool m_damaged = false;
    std::set<std::int64_t> m_unkept;
    QString m_lastError;
};

} // namespace tessivane
