#include "Tessivane/telegram/TelegramPoller.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/Utf8.h"


#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <charconv>
#include <limits>

namespace tessivane {

TelegramPoller::TelegramPoller(std::shared_ptr<TelegramAPIClient> client, std::optional<QString> botId, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
{
    if (botId) {
        m_offsetFilePath = Paths::pollOffsetFile(*botId);
        m_offset = readOffsetFile(*m_offsetFilePath);
        // Beside the offset file: the updates handled past an open one.
        m_settledFilePath = QFileInfo(*m_offsetFilePath).dir().filePath(QStringLiteral("poll_settled.txt"));
        readSettledPast();
    }
}

// The running loop holds the poller weakly; its stream ends with the poller, and
// an update nobody took is not waited for.
TelegramPoller::~TelegramPoller()
{
    release();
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

void TelegramPoller::storeOffset(std::int64_t next)
{
    m_offset = next;
    writeOffset();
}

std::int64_t TelegramPoller::confirmedOffset() const
{
    if (m_unsettled.empty())
        return m_offset;
    return std::min(*m_unsettled.begin(), m_offset);
}

void TelegramPoller::writeOffset() const
{
    if (m_offsetFilePath) {
        // A failed write only means the updates since the last stored offset
        // are handed out again after a restart.
        (void)writeFileAtomically(*m_offsetFilePath, QByteArray::number(qint64(confirmedOffset())), true);
    }
}

void TelegramPoller::readSettledPast()
{
    const auto read = readFileIfExists(*m_settledFilePath);
    if (!read || !*read)
        return;
    for (const QByteArray &word : (*read)->simplified().split(' ')) {
        bool ok = false;
        const qint64 id = word.toLongLong(&ok);
        if (ok && id >= m_offset)
            m_settledPast.insert(id);
    }
}

void TelegramPoller::writeSettledPast() const
{
    if (!m_settledFilePath)
        return;
    if (m_settledPast.empty()) {
        QFile::remove(*m_settledFilePath);
        return;
    }
    QByteArray text;
    for (const std::int64_t id : m_settledPast)
        text += QByteArray::number(qint64(id)) + '\n';
    // A failed write only means these are handed out again after a restart.
    (void)writeFileAtomically(*m_settledFilePath, text, true);
}

void TelegramPoller::pruneSettledPast()
{
    const auto below = m_settledPast.lower_bound(confirmedOffset());
    if (below == m_settledPast.begin())
        return;
    m_settledPast.erase(m_settledPast.begin(), below);
    writeSettledPast();
}

void TelegramPoller::settle(std::int64_t updateId)
{
    const std::int64_t before = confirmedOffset();
    if (m_unsettled.erase(updateId) == 0)
        return;
    // Released: what is stored stays for the next start.
    if (!m_stream)
        return;
    // An older one is still open: the offset stays before this one, so it is
    // remembered as handled for the polls and the starts that ask for it again.
    if (!m_unsettled.empty() && *m_unsettled.begin() < updateId) {
        m_settledPast.insert(updateId);
        writeSettledPast();
    }
    if (confirmedOffset() != before) {
        writeOffset();
        pruneSettledPast();
    }
    if (m_settling)
        m_settling->wake();
}

QCoro::Task<> TelegramPoller::pauseForSettling(QPointer<TelegramPoller> self, std::stop_token stop)
{
    if (!self)
        co_return;
    Wakeup settled(stop);
    self->m_settling = &settled;
    QTimer::singleShot(std::chrono::seconds(1), &settled, [&settled] { settled.wake(); });
    co_await settled;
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
    // Updates handed out before and never settled are asked for again.
    m_offset = confirmedOffset();
    m_unsettled.clear();
    m_handedOut.reset();
    pruneSettledPast();
    m_isRunning = true;
    m_tokenRevoked = false;
    m_reportedConflict.reset();
    Channel<TGUpdate> stream;
    m_stream = stream;
    auto handle = std::make_shared<TaskHandle>();
    m_pollTask = handle;
    handle->adopt(pollLoop(QPointer<TelegramPoller>(this), m_client, stream, handle->token()));
    return stream;
}

void TelegramPoller::stop()
{
    m_isRunning = false;
    if (auto task = std::exchange(m_pollTask, nullptr))
        task->requestStop();
}

void TelegramPoller::release()
{
    stop();
    // Finished now: a batch that still comes in is refused and not stored, so
    // the next start fetches it again.
    if (const auto stream = std::exchange(m_stream, std::nullopt)) {
        // The update handed out and not yet taken is given back here, not when the
        // loop next runs: a restart reads the offset before that.
        if (stream->pending() > 0 && m_handedOut) {
            m_unsettled.erase(*m_handedOut);
            storeOffset(*m_handedOut);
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
        const std::int64_t offset = self->confirmedOffset();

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

        if (self)
            self->m_reportedConflict.reset();
        // A batch once received is handed out to its end, even after a stop, one
        // update at a time. Its offset is stored as it is handed out, so a crash
        // never hands it out twice; the next one waits until the reader took it,
        // so the next poll confirms nothing the reader has not taken.
        bool released = false;
        bool anyNew = false;
        for (TGUpdate &update : *updates) {
            const std::int64_t id = update.updateId;
            const std::int64_t next = id < std::numeric_limits<std::int64_t>::max() ? id + 1 : id;
            // Not yet confirmed, because an older one is not settled: handed out already.
            if (self && self->m_holding && id < self->m_offset)
                continue;
            anyNew = true;
            // Handled before a restart, past one that was not: not handed out again.
            if (self && self->m_holding && self->m_settledPast.contains(id)) {
                // After a stop the files are the next start's.
                if (stop.stop_requested())
                    continue;
                self->storeOffset(next);
                self->pruneSettledPast();
                continue;
            }
            if (self) {
                self->m_handedOut = id;
                if (self->m_holding)
                    self->m_unsettled.insert(id);
            }
            // A released stream refuses it; it is fetched again next time.
            if (!stream.send(std::move(update))) {
                if (self)
                    self->m_unsettled.erase(id);
                released = true;
                break;
            }
            if (self)
                self->storeOffset(next);
            const bool taken = co_await stream.taken();
            if (!taken) {
                // Released before the reader took it: fetched again by the next start.
                if (self) {
                    self->m_unsettled.erase(id);
                    self->storeOffset(id);
                }
                released = true;
                break;
            }
        }
        if (released)
            break;
        // Only updates still waiting to be settled came back: the next poll would
        // return them at once, so it waits for one to be settled (or a second).
        if (!anyNew && !updates->isEmpty() && !stop.stop_requested())
            co_await pauseForSettling(self, stop);
    }
    stream.finish();
}

} // namespace tessivane
