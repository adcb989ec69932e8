#pragma once

#include "Tessivane/telegram/TelegramTypes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace tessivane {

// The updates a bot received and has not handled yet, kept on disk so that a
// stop, a quit or a crash hands them out again at the next start. One JSON line
// per event, appended: {"update": {...}} when an update comes in, {"handled": id}
// when it was handled. Appends are plain writes (they outlive a killed process);
// the poller syncs the file to disk before it confirms a batch to Telegram. The
// file is rewritten with only the open updates when it has grown.
//
// Bounded: past maxOpen open updates the oldest is dropped (the poller tells the
// owner's console), so a bot that never handles anything cannot grow it without end.
class UpdateJournal {
public:
    static constexpr std::size_t maxOpen = 1000;

    explicit UpdateJournal(QString path);
    ~UpdateJournal();
    UpdateJournal(const UpdateJournal &) = delete;
    UpdateJournal &operator=(const UpdateJournal &) = delete;

    const QString &path() const { return m_path; }
    // The updates not yet handled, by id.
    const std::map<std::int64_t, TGUpdate> &open() const { return m_open; }
    // The highest update id the journal ever held; nullopt when none.
    std::optional<std::int64_t> highestId() const { return m_highest; }

    // Appends the updates in one write. Returns the ids dropped past the bound.
    std::vector<std::int64_t> append(const QList<TGUpdate> &updates);
    // The update was handled: it is not handed out again. False when it was not open.
    bool remove(std::int64_t updateId);
    // Rewrites the file with only the open updates when it holds many lines
    // besides. The offset file must be past every update it held by then.
    void compactIfGrown();
    // Rewrites the file with only the open updates.
    void compact();
    // The descriptor to sync (fdatasync) from another thread; -1 when none.
    int descriptor() const { return m_fd; }

private:
    void read();
    bool openForAppend();
    void write(const QByteArray &bytes);

    QString m_path;
    int m_fd = -1;
    std::map<std::int64_t, TGUpdate> m_open;
    std::optional<std::int64_t> m_highest;
    // Lines in the file now.
    std::size_t m_lines = 0;
    bool m_endsMidLine = false;
};

} // namespace tessivane
