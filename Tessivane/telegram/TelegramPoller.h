#pragma once

#include "Tessivane/base/Channel.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace tessivane {

class TaskHandle;
class UpdateJournal;

// Long-polls one bot's getUpdates and hands the updates out, in order, through
// a Channel. The offset of the next update is kept in memory and, with a bot id,
// in ~/.tessivane/<botId>/poll_offset.txt, so a restarted bot continues after
// the last update it received. Each batch is handed out whole, so a reader sees
// together what came together. A rate limit is waited out, anything else is
// asked again after 3 s on the continuous clock. Two refusals are told to the
// owner: a 409 (a webhook or another poller takes the updates) once until a poll
// succeeds again, and a 401 (the token is no longer valid), which also ends the poll.
// A reader that settles what it takes (holdUntilSettled) gets more: every update
// is written to a journal beside the offset file (poll_journal.jsonl) before the
// next poll confirms it to Telegram, and stays there until it is settled; a stop,
// a quit or a crash before an update was handled hands it out again, first
// thing, at the next start. Polling never waits for an update to be settled.
// When the journal cannot keep a batch (a full disk, a read-only remount),
// Telegram keeps it instead: the offset confirmed to Telegram and stored stays
// at the oldest update not on disk until it is settled, the updates already
// handed out are not handed out again, and the owner is told once.
class TelegramPoller : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds retryPause{3};
    // Between polls while Telegram keeps updates already handed out: it answers
    // those at once, so the poll would not wait otherwise.
    static constexpr std::chrono::seconds keptByTelegramPause{1};

    // Without a bot id the poller never touches the disk.
    explicit TelegramPoller(std::shared_ptr<TelegramAPIClient> client, std::optional<QString> botId = std::nullopt,
                            QObject *parent = nullptr);
    ~TelegramPoller() override;

    std::int64_t offset() const { return m_offset; }
    bool isRunning() const { return m_isRunning; }
    bool hasPollTask() const { return m_pollTask != nullptr; }
    const std::optional<QString> &offsetFilePath() const { return m_offsetFilePath; }
    // Beside the offset file; only a settling reader's poller writes it.
    std::optional<QString> journalFilePath() const;

    // Ends any earlier poll (its stream finishes) and starts a new one.
    Channel<TGUpdate> start();
    // The running poll ends at once, a request in flight included; a batch
    // already received is still handed out, then the stream finishes.
    void stop();
    // Ends once the poll a stop ended has ended, its last write of the offset
    // file done: from then on the poller writes no file.
    QCoro::Task<> ended();
    // For a reader that stops reading: the poll ends at once and the stream
    // finishes now; updates not yet taken, and a batch still on its way, are
    // handed out again by the next start.
    void release();

    // Every update handed out is journaled until settle() is called with its id.
    void holdUntilSettled();
    // The update was handled: it is never handed out again. After a release
    // the journal is the next start's and no longer changes.
    void settle(std::int64_t updateId);
    // Keeps `note` beside the journaled update until it is settled: what the
    // reader needs to handle it again after a restart. A released poller's
    // journal no longer changes.
    void annotate(std::int64_t updateId, const Json &note);
    // The note kept beside a journaled update, as the journal read it at the start or since.
    std::optional<Json> noteOf(std::int64_t updateId) const;

    // Called with a 409 or 401 refusal, as described above.
    void setOnRefusal(std::function<void(const TelegramError &)> onRefusal) { m_onRefusal = std::move(onRefusal); }
    // Called with each update dropped from a full journal.
    void setOnDropped(std::function<void(std::int64_t updateId)> onDropped) { m_onDropped = std::move(onDropped); }
    // Past the journal's bound, updates of senders this refuses are dropped first.
    void setAllowedSender(std::function<bool(std::int64_t userId)> allowed) { m_allowedSender = std::move(allowed); }
    // Called with the reason when the journal cannot keep a batch: received
    // messages are then not kept across a crash (Telegram keeps them until they
    // are settled). Once, and again only after the journal kept everything again.
    void setOnNotKept(std::function<void(const QString &reason)> onNotKept) { m_onNotKept = std::move(onNotKept); }
    // The offset Telegram is told and the offset file holds: past every update
    // handed out, but not past one the journal could not keep and is not settled.
    std::int64_t confirmedOffset() const;
    // True once Telegram answered 401: polling with this token is over.
    bool tokenRevoked() const { return m_tokenRevoked; }

    // The files a poller keeps for the bot: its offset, its journal and the
    // updates an earlier version settled.
    static QStringList filesOf(const QString &botId);

    // The offset file's value: optional sign and decimal digits within 64 bits,
    // surrounding whitespace allowed; anything else (or no file) is 0.
    static std::int64_t readOffsetFile(const QString &path);

private:
    static QCoro::Task<> pollLoop(QPointer<TelegramPoller> self, std::shared_ptr<TelegramAPIClient> client,
                                  Channel<TGUpdate> stream, std::stop_token stop);
    // Journals a received batch (when holding) and moves the offset past it.
    void receiveBatch(const QList<TGUpdate> &batch);
    // Makes the journal durable and stores the offset, off the main thread,
    // before the next poll confirms the batch. Touches nothing of the poller
    // once it waits, so the poller may go meanwhile.
    QCoro::Task<> persist();
    void writeOffset();
    void readSettledBefore();
    // True when the poll must end.
    bool reportRefusal(const TelegramError &error);

    const std::shared_ptr<TelegramAPIClient> m_client;
    std::int64_t m_offset = 0;
    bool m_isRunning = false;
    std::shared_ptr<TaskHandle> m_pollTask;
    // The last poll a stop ended.
    std::shared_ptr<TaskHandle> m_endedTask;
    std::optional<Channel<TGUpdate>> m_stream;
    // The id of the last update handed to the stream, without a journal.
    std::optional<std::int64_t> m_handedOut;
    bool m_holding = false;
    std::unique_ptr<UpdateJournal> m_journal;
    // Updates an earlier version settled past an open one (poll_settled.txt):
    // skipped once when Telegram hands them out again.
    std::set<std::int64_t> m_settledBefore;
    std::optional<QString> m_settledFilePath;
    std::optional<QString> m_offsetFilePath;
    std::function<void(const TelegramError &)> m_onRefusal;
    std::function<void(std::int64_t)> m_onDropped;
    std::function<bool(std::int64_t)> m_allowedSender;
    std::function<void(const QString &)> m_onNotKept;
    bool m_toldNotKept = false;
    // The offset last written to the offset file, or being written.
    std::optional<std::int64_t> m_storedOffset;
    std::optional<QString> m_reportedConflict;
    bool m_tokenRevoked = false;
};

} // namespace tessivane
