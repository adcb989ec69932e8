#pragma once

#include "Tessivane/base/Channel.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace tessivane {

class TaskHandle;

// Long-polls one bot's getUpdates and hands the updates out, in order, through
// a Channel. The offset of the next update is kept in memory and, with a bot id,
// in ~/.tessivane/<botId>/poll_offset.txt, so a restarted bot continues after
// the last update it handed out. Updates are handed out one at a time, each
// stored as it goes out; the next waits until the reader took it, and so does
// the next poll, which confirms the batch. A rate limit is waited out, anything
// else is asked again after 3 s on the continuous clock. Two refusals are told to the owner: a 409 (a webhook or
// another poller takes the updates) once until a poll succeeds again, and a 401
// (the token is no longer valid), which also ends the poll.
// A reader that settles what it takes (holdUntilSettled) gets more: the polls
// confirm nothing past the oldest update it has not settled yet, and that update's
// id is the offset stored, so a stop, a quit or a crash before an update was
// handled hands it out again on the next start. Updates settled past an open one
// are kept in poll_settled.txt beside the offset file, so that start skips them.
class TelegramPoller : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds retryPause{3};

    // Without a bot id the poller never touches the disk.
    explicit TelegramPoller(std::shared_ptr<TelegramAPIClient> client, std::optional<QString> botId = std::nullopt,
                            QObject *parent = nullptr);
    ~TelegramPoller() override;

    std::int64_t offset() const { return m_offset; }
    bool isRunning() const { return m_isRunning; }
    bool hasPollTask() const { return m_pollTask != nullptr; }
    const std::optional<QString> &offsetFilePath() const { return m_offsetFilePath; }

    // Ends any earlier poll (its stream finishes) and starts a new one.
    Channel<TGUpdate> start();
    // The running poll ends at once, a request in flight included; a batch
    // already received is still handed out as it is read, then the stream finishes.
    void stop();
    // For a reader that stops reading: the poll ends at once and the stream
    // finishes now; an update not yet taken (its offset is taken back) and a
    // batch still on its way are fetched again by the next start.
    void release();

    // Every update handed out stays unsettled until settle() is called with its id.
    void holdUntilSettled() { m_holding = true; }
    // The update was handled: it is never handed out again. After a release the
    // stored offset no longer moves.
    void settle(std::int64_t updateId);

    // Called with a 409 or 401 refusal, as described above.
    void setOnRefusal(std::function<void(const TelegramError &)> onRefusal) { m_onRefusal = std::move(onRefusal); }
    // True once Telegram answered 401: polling with this token is over.
    bool tokenRevoked() const { return m_tokenRevoked; }

    // The offset file's value: optional sign and decimal digits within 64 bits,
    // surrounding whitespace allowed; anything else (or no file) is 0.
    static std::int64_t readOffsetFile(const QString &path);

private:
    static QCoro::Task<> pollLoop(QPointer<TelegramPoller> self, std::shared_ptr<TelegramAPIClient> client,
                                  Channel<TGUpdate> stream, std::stop_token stop);
    void storeOffset(std::int64_t next);
    // The offset the next poll confirms up to: the oldest unsettled update's, or the next one's.
    std::int64_t confirmedOffset() const;
    void writeOffset() const;
    // Forgets the updates settled past an open one once the offset passed them.
    void pruneSettledPast();
    void writeSettledPast() const;
    void readSettledPast();
    // Waits for an update to be settled, or a second at most.
    static QCoro::Task<> pauseForSettling(QPointer<TelegramPoller> self, std::stop_token stop);
    // True when the poll must end.
    bool reportRefusal(const TelegramError &error);

    const std::shared_ptr<TelegramAPIClient> m_client;
    std::int64_t m_offset = 0;
    bool m_isRunning = false;
    std::shared_ptr<TaskHandle> m_pollTask;
    std::optional<Channel<TGUpdate>> m_stream;
    // The id of the last update handed to the stream.
    std::optional<std::int64_t> m_handedOut;
    bool m_holding = false;
    // Updates handed out and not yet settled, when holding.
    std::set<std::int64_t> m_unsettled;
    // Updates settled while an older one stays open: the stored offset cannot
    // pass them, so they are kept (also on disk) and never handed out again.
    std::set<std::int64_t> m_settledPast;
    std::optional<QString> m_settledFilePath;
    // Woken when one is settled.
    QPointer<Wakeup> m_settling;
    std::optional<QString> m_offsetFilePath;
    std::function<void(const TelegramError &)> m_onRefusal;
    std::optional<QString> m_reportedConflict;
    bool m_tokenRevoked = false;
};

} // namespace tessivane
