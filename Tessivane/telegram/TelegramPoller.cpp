#include "Tessivane/telegram/TelegramPoller.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/OffThread.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/Utf8.h"
#include "Tessivane/telegram/UpdateJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <charconv>
#include <limits>

#include <unistd.h>

namespace tessivane {

namespace {

std::int64_t after(std::int64_t id)
{
    return id < std::numeric_limits<std::int64_t>::max() ? id + 1 : id;
}

} // namespace

TelegramPoller::TelegramPoller(std::shared_ptr<TelegramAPIClient> client, std::optional<QString> botId, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
{
    if (botId) {
        m_offsetFilePath = Paths::pollOffsetFile(*botId);
        m_offset = readOffsetFile(*m_offsetFilePath);
        m_settledFilePath = filesOf(*botId).at(2);
    }
}

QStringList TelegramPoller::filesOf(const QString &botId)
{
    const QDir folder = QFileInfo(Paths::pollOffsetFile(botId)).dir();
    return {Paths::pollOffsetFile(botId), folder.filePath(QStringLiteral("poll_journal.jsonl")),
            folder.filePath(QStringLiteral("poll_settled.txt"))};
}

// The running loop holds the poller weakly; its stream ends with the poller, and
// an update nobody took is not waited for.
TelegramPoller::~TelegramPoller()
{
    release();
}

std::optional<QString> TelegramPoller::journalFilePath() const
{
    if (!m_offsetFilePath)
        return std::nullopt;
    return QFileInfo(*m_offsetFilePath).dir().filePath(QStringLiteral("poll_journal.jsonl"));
}

void TelegramPoller::holdUntilSettled()
{
    m_holding = true;
    if (!m_offsetFilePath || m_journal)
        return;
    m_journal = std::make_unique<UpdateJournal>(*journalFilePath());
    // The journal may be ahead of the offset file (a crash between the two).
    if (const auto highest = m_journal->highestId())
        m_offset = std::max(m_offset, after(*highest));
    readSettledBefore();
}

std::int64_t TelegramPoller::readOffsetFile(const QString &path)
{
    const auto read = readFileIfExists(path);
    if (!read || !*read)
        return 0;
    const std::optional<QString> text = decodeUtf8(**read);
    if (!text)
        return 0;
    const QByteArray trimmed = text->trimmed().toLatin1();
    if (trimmed.isEmpty())
        return 0;
    const bool negative = trimmed.startsWith('-');
    const qsizetype digitsStart = (negative || trimmed.startsWith('+')) ? 1 : 0;
    if (digitsStart == trimmed.size())
        return 0;
    for (qsizetype i = digitsStart; i < trimmed.size(); ++i) {
        if (trimmed[i] < '0' || trimmed[i] > '9')
            return 0;
    }
    // from_chars reads the minus sign itself, and fails outside 64 bits.
    const char *begin = trimmed.constData() + (negative ? 0 : digitsStart);
    const char *end = trimmed.constData() + trimmed.size();
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value, 10);
    if (error != std::errc() || stop != end)
        return 0;
    return value;
}

std::int64_t TelegramPoller::confirmedOffset() const
{
    if (!m_journal || m_journal->unkept().empty())
        return m_offset;
    return std::min(m_offset, *m_journal->unkept().begin());
}

void TelegramPoller::writeOffset()
{
    if (m_offsetFilePath) {
        // A failed write only means the updates since the last stored offset
        // are fetched again after a restart.
        m_storedOffset = confirmedOffset();
        (void)writeFileAtomically(*m_offsetFilePath, QByteArray::number(qint64(*m_storedOffset)), true);
    }
}

void TelegramPoller::readSettledBefore()
{
    // Left by an earlier version, which held the offset at the oldest update
    // still open: those handled past it are skipped when they come again. Read
    // once; the journal takes over from here.
    const auto read = readFileIfExists(*m_settledFilePath);
    if (!read || !*read)
        return;
    for (const QByteArray &word : (*read)->simplified().split(' ')) {
        bool ok = false;
        const qint64 id = word.toLongLong(&ok);
        if (ok && id >= m_offset)
            m_settledBefore.insert(id);
    }
    QFile::remove(*m_settledFilePath);
}

void TelegramPoller::settle(std::int64_t updateId)
{
    // Released: what is journaled stays for the next start.
    if (!m_journal || !m_stream)
        return;
    m_journal->remove(updateId);
}

void TelegramPoller::annotate(std::int64_t updateId, const Json &note)
{
    if (!m_journal || !m_stream)
        return;
    m_journal->annotate(updateId, note);
}

std::optional<Json> TelegramPoller::noteOf(std::int64_t updateId) const
{
    return m_journal ? m_journal->noteOf(updateId) : std::nullopt;
}

void TelegramPoller::receiveBatch(const QList<TGUpdate> &batch)
{
    if (batch.isEmpty())
        return;
    m_offset = after(batch.constLast().updateId);
    if (!m_journal)
        return;
    const UpdateJournal::Appended appended = m_journal->append(batch, m_allowedSender);
    for (const std::int64_t dropped : appended.dropped) {
        if (m_onDropped)
            m_onDropped(dropped);
    }
    if (!appended.kept && !m_toldNotKept) {
        m_toldNotKept = true;
        if (m_onNotKept)
            m_onNotKept(m_journal->lastError());
    } else if (m_journal->unkept().empty()) {
        m_toldNotKept = false;
    }
}

QCoro::Task<> TelegramPoller::persist()
{
    // The journal's appends already outlive a killed process; this makes them
    // outlive a power cut too, before Telegram forgets the batch.
    const int fd = m_journal && m_journal->descriptor() >= 0 ? ::dup(m_journal->descriptor()) : -1;
    const std::optional<QString> offsetPath = m_offsetFilePath;
    m_storedOffset = confirmedOffset();
    const QByteArray offsetText = QByteArray::number(qint64(*m_storedOffset));
    auto work = [fd, offsetPath, offsetText] {
        if (fd >= 0) {
            (void)::fdatasync(fd);
            ::close(fd);
        }
        // A failed write only means the updates since the last stored offset
        // are fetched again after a restart; the journal skips none of them.
        if (offsetPath)
            (void)writeFileAtomically(*offsetPath, offsetText, true);
        return true;
    };
    co_await runOffThread(std::move(work));
}

bool TelegramPoller::reportRefusal(const TelegramError &error)
{
    if (error.kind() != TelegramError::Kind::apiError)
        return false;
    if (error.code() == 401) {
        m_tokenRevoked = true;
        m_isRunning = false;
        if (m_onRefusal)
            m_onRefusal(error);
        return true;
    }
    // Asked again every few seconds: told once, and again only when the reason changes.
    if (error.code() == 409 && m_reportedConflict != error.apiDescription()) {
        m_reportedConflict = error.apiDescription();
        if (m_onRefusal)
            m_onRefusal(error);
    }
    return false;
}

Channel<TGUpdate> TelegramPoller::start()
{
    stop();
    m_isRunning = true;
    m_tokenRevoked = false;
    m_reportedConflict.reset();
    Channel<TGUpdate> stream;
    m_stream = stream;
    // What was received before and never settled goes out first, in order.
    if (m_journal) {
        // The offset file may lag behind the journal after a crash.
        writeOffset();
        m_journal->compact();
        for (const auto &[id, update] : m_journal->open())
            stream.send(update);
    }
    auto handle = std::make_shared<TaskHandle>();
    m_pollTask = handle;
    handle->adopt(pollLoop(QPointer<TelegramPoller>(this), m_client, stream, handle->token()));
    return stream;
}

void TelegramPoller::stop()
{
    m_isRunning = false;
    if (auto task = std::exchange(m_pollTask, nullptr)) {
        task->requestStop();
        m_endedTask = std::move(task);
    }
}

QCoro::Task<> TelegramPoller::ended()
{
    // Held here: the poller may go while its loop ends.
    const std::shared_ptr<TaskHandle> ending = m_endedTask;
    if (ending)
        co_await ending->wait();
}

void TelegramPoller::release()
{
    stop();
    // Finished now: a batch that still comes in is refused. Without a journal
    // the update handed out and not yet taken is given back here, not when the
    // loop next runs: a restart reads the offset before that.
    if (const auto stream = std::exchange(m_stream, std::nullopt)) {
        if (!m_journal && stream->pending() > 0 && m_handedOut) {
            m_offset = *m_handedOut;
            writeOffset();
        }
        stream->finish();
    }
}

QCoro::Task<> TelegramPoller::pollLoop(QPointer<TelegramPoller> self, std::shared_ptr<TelegramAPIClient> client,
                                       Channel<TGUpdate> stream, std::stop_token stop)
{
    for (;;) {
        if (!self || !self->m_isRunning || stop.stop_requested())
            break;
        // From the newest update: nothing open holds the poll back, unless the
        // journal could not keep it.
        const std::int64_t offset = self->confirmedOffset();
        // Settling what the journal could not keep moves it on between batches.
        if (self->m_journal && self->m_storedOffset && offset != *self->m_storedOffset)
            self->writeOffset();

        auto updates = co_await client->getUpdates(offset, stop);
        if (!updates) {
            const TelegramError &error = updates.error();
            if (error.isCancellation() || stop.stop_requested())
                break;
            if (self && self->reportRefusal(error))
                break;
            const auto pause = error.kind() == TelegramError::Kind::rateLimited
                ? std::chrono::seconds(qMax<std::int64_t>(error.retryAfter(), 0))
                : std::chrono::seconds(retryPause);
            // A pause cut short by a stop counts as over; the next cycle ends the loop.
            co_await sleepFor(pause, stop);
            continue;
        }
        if (!self)
            break;
        self->m_reportedConflict.reset();

        if (!self->m_journal) {
            // Handed out one at a time, each stored as it goes out; the next
            // waits until the reader took it, so the next poll confirms nothing
            // the reader has not taken.
            bool released = false;
            for (TGUpdate &update : *updates) {
                const std::int64_t id = update.updateId;
                if (id < self->m_offset)
                    continue;
                self->m_handedOut = id;
                if (!stream.send(std::move(update))) {
                    released = true;
                    break;
                }
                self->m_offset = after(id);
                self->writeOffset();
                const bool taken = co_await stream.taken();
                if (!taken) {
                    // Released before the reader took it: fetched again by the next start.
                    if (self) {
                        self->m_offset = id;
                        self->writeOffset();
                    }
                    released = true;
                    break;
                }
                if (!self) {
                    released = true;
                    break;
                }
            }
            if (released)
                break;
            continue;
        }

        // Journaled first, then handed out whole; a batch once received is
        // handed out to its end, even after a stop.
        QList<TGUpdate> fresh;
        std::optional<std::int64_t> last;
        for (TGUpdate &update : *updates) {
            const std::int64_t id = update.updateId;
            if (id < self->m_offset)
                continue;
            last = id;
            // Handled before the restart, past one that was not.
            if (self->m_settledBefore.erase(id) > 0)
                continue;
            fresh.append(std::move(update));
        }
        if (!last) {
            // Only what Telegram keeps for us came back: it answers those at
            // once, so the next poll waits a moment.
            if (offset < self->m_offset)
                co_await sleepFor(keptByTelegramPause, stop);
            continue;
        }
        self->receiveBatch(fresh);
        if (fresh.isEmpty() || fresh.constLast().updateId != *last)
            self->m_offset = std::max(self->m_offset, after(*last));
        if (!stream.isFinished()) {
            for (const TGUpdate &update : std::as_const(fresh))
                stream.send(update);
        }
        co_await self->persist();
        if (!self || !self->m_stream)
            break;
        // Only once the offset file is past what the journal held may the
        // journal forget the updates handled.
        self->m_journal->compactIfGrown();
    }
    stream.finish();
}

} // namespace tessivane
