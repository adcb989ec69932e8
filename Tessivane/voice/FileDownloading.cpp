/*
 * Builds the download errors with their user-facing texts, and the stream that carries a
 * transfer's events to its consumer. Both ends share one State: the producer queues progress in
 * its channel, and the consumer takes events out through next(). Finishing, failing, cancelling
 * and dropping the stream all go through end(), where only the first call counts, so a later
 * outcome can't replace an earlier one.
 */
#include "Tessivane/voice/FileDownloading.h"

namespace tessivane {

namespace {

DownloadError makeError(DownloadError::Kind kind)
{
    DownloadError error;
    error.kind = kind;
    return error;
}

} // namespace

DownloadError DownloadError::transport(QString detail)
{
    DownloadError error = makeError(Kind::Transport);
    error.detail = std::move(detail);
    return error;
}

DownloadError DownloadError::timedOut() { return makeError(Kind::TimedOut); }
DownloadError DownloadError::cancelled() { return makeError(Kind::Cancelled); }

DownloadError DownloadError::badStatus(int status)
{
    DownloadError error = makeError(Kind::HttpStatus);
    error.httpStatus = status;
    return error;
}

DownloadError DownloadError::incomplete(std::int64_t received, std::int64_t expected)
{
    DownloadError error = makeError(Kind::Incomplete);
    error.receivedBytes = received;
    error.expectedBytes = expected;
    return error;
}

DownloadError DownloadError::file(QString detail)
{
    DownloadError error = makeError(Kind::File);
    error.detail = std::move(detail);
    return error;
}

// The limit goes into expectedBytes, where description() looks for it; receivedBytes stays 0.
DownloadError DownloadError::tooLarge(std::int64_t limit)
{
    DownloadError error = makeError(Kind::TooLarge);
    error.expectedBytes = limit;
    return error;
}

// Here receivedBytes holds the announced length, not bytes that arrived: tooSmall(512, 1000) reads
// "offered 512 bytes, less than the 1000 bytes".
DownloadError DownloadError::tooSmall(std::int64_t announced, std::int64_t least)
{
    DownloadError error = makeError(Kind::TooSmall);
    error.receivedBytes = announced;
    error.expectedBytes = least;
    return error;
}

QString DownloadError::description() const
{
    switch (kind) {
    case Kind::Transport:
        return detail.isEmpty() ? QStringLiteral("The connection to the server failed.") : detail;
    case Kind::TimedOut:
        return QStringLiteral("The request timed out.");
    case Kind::Cancelled:
        return QStringLiteral("The download was cancelled.");
    case Kind::HttpStatus:
        return QStringLiteral("The server answered with HTTP status %1.").arg(httpStatus);
    case Kind::Incomplete:
        return QStringLiteral("The download ended after %1 of %2 bytes.").arg(receivedBytes).arg(expectedBytes);
    case Kind::File:
        return detail.isEmpty() ? QStringLiteral("The file could not be stored.") : detail;
    case Kind::TooLarge:
        return QStringLiteral("The server sent more than the %1 bytes this file may have.").arg(expectedBytes);
    case Kind::TooSmall:
        return QStringLiteral("The server offered %1 bytes, less than the %2 bytes a whole model has at the least.")
            .arg(receivedBytes)
            .arg(expectedBytes);
    }
    // Reached only if kind holds a value outside its enumerators, as each case above returns.
    return detail;
}

// Nothing here locks and ended is a plain bool, so the two ends must not touch it from different
// threads at once.
struct DownloadStream::State {
    Channel<DownloadEvent> channel;
    std::function<void()> onTermination;
    bool ended = false;
};

std::pair<DownloadStream, DownloadStream::Producer> DownloadStream::create()
{
    auto state = std::make_shared<State>();
    return {DownloadStream(state), Producer(state)};
}

void DownloadStream::setTermination(std::function<void()> onTermination)
{
    if (!m_state)
        return;
    // The stream may have ended before the action was set; it then runs at once instead of being
    // stored, or it would never run.
    if (m_state->ended) {
        if (onTermination)
            onTermination();
        return;
    }
    m_state->onTermination = std::move(onTermination);
}

void DownloadStream::end(const std::shared_ptr<State> &state, std::optional<DownloadError> error)
{
    if (!state || state->ended)
        return;
    // Set before the action runs, so a cancel() or finish() called from inside it returns at the
    // check above.
    state->ended = true;
    // The error must be queued before the channel is finished, so that it is the last event,
    // behind any progress still waiting.
    if (error)
        state->channel.send(std::unexpected(std::move(*error)));
    state->channel.finish();
    // Taken out first: the action may end up back here.
    if (auto onTermination = std::exchange(state->onTermination, {}))
        onTermination();
}

void DownloadStream::Producer::yield(DownloadProgress progress) const
{
    if (!m_state->ended)
        m_state->channel.send(progress);
}

void DownloadStream::Producer::finish() const
{
    DownloadStream::end(m_state, std::nullopt);
}

void DownloadStream::Producer::fail(DownloadError error) const
{
    DownloadStream::end(m_state, std::move(error));
}

bool DownloadStream::Producer::isEnded() const
{
    return m_state->ended;
}

DownloadStream::DownloadStream(DownloadStream &&other) noexcept = default;

DownloadStream &DownloadStream::operator=(DownloadStream &&other) noexcept
{
    if (this != &other) {
        // The transfer held so far is cancelled before its state is replaced; without the self
        // check, assigning a stream to itself would cancel it.
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

DownloadStream::~DownloadStream()
{
    // Does nothing after a regular end, nor for a moved-from stream, whose state is null.
    cancel();
}

void DownloadStream::cancel()
{
    end(m_state, DownloadError::cancelled());
}

QCoro::Task<std::optional<DownloadEvent>> DownloadStream::next(std::stop_token token)
{
    return receive(m_state, std::move(token));
}

// Static, with its own share of the state, so a wait under way doesn't depend on the stream object
// staying in place.
QCoro::Task<std::optional<DownloadEvent>> DownloadStream::receive(std::shared_ptr<State> state, std::stop_token token)
{
    if (!state)
        co_return std::nullopt;
    auto event = co_await state->channel.receive(token);
    if (event)
        co_return event;
    if (token.stop_requested() && !state->ended) {
        // Ended without an error because the Cancelled event is returned directly below; queuing
        // it too would deliver it twice. The next call then gets nullopt.
        end(state, std::nullopt);
        co_return DownloadEvent(std::unexpected(DownloadError::cancelled()));
    }
    // Stopped after the end: hand over what is left.
    if (token.stop_requested() && state->channel.pending() > 0)
        co_return co_await state->channel.receive();
    co_return std::nullopt;
}

} // namespace tessivane
