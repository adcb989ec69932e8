#pragma once

#include "Tessivane/base/Channel.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

struct DownloadProgress {
    // Bytes received so far in this transfer (a running total).
    std::int64_t bytesWritten = 0;
    // The announced length, else the caller's hint, else 0. The last element of a
    // successful download carries the stored file's size in both fields.
    std::int64_t totalBytes = 0;

    bool operator==(const DownloadProgress &) const = default;
};

struct DownloadError {
    enum class Kind {
        Transport,  // no usable answer: refused, reset, name resolution, TLS
        TimedOut,   // nothing arrived for too long
        Cancelled,  // the consumer stopped the download
        HttpStatus, // the server answered, but not with 2xx
        Incomplete, // the body ended short of its announced length, or without one short of the least the file holds
        File,       // the file could not be written or put in place
        TooLarge,   // the body passed (or was announced past) the most the file may hold
        TooSmall,   // the server announced less than the least the whole file holds
    };
    Kind kind = Kind::Transport;
    int httpStatus = 0;
    std::int64_t receivedBytes = 0;
    std::int64_t expectedBytes = 0;
    QString detail;

    static DownloadError transport(QString detail);
    static DownloadError timedOut();
    static DownloadError cancelled();
    static DownloadError badStatus(int status);
    static DownloadError incomplete(std::int64_t received, std::int64_t expected);
    static DownloadError file(QString detail);
    static DownloadError tooLarge(std::int64_t limit);
    static DownloadError tooSmall(std::int64_t announced, std::int64_t least);

    // The user-facing text.
    QString description() const;
};

// One element of a download: progress, or the error that ends the download.
using DownloadEvent = std::expected<DownloadProgress, DownloadError>;

// The consuming end of one download: progress values in order, buffered without
// limit, then either the end (nullopt) or one error event. Ending the stream early
// (cancel(), a stopped token in next(), or destroying it) cancels the transfer.
class DownloadStream {
    struct State;

public:
    // The producing end, held by the transfer.
    class Producer {
    public:
        void yield(DownloadProgress progress) const;
        void finish() const;
        void fail(DownloadError error) const;
        bool isEnded() const;

    private:
        friend class DownloadStream;
        explicit Producer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    // A new stream and its producing end. `onTermination` runs once, when the stream
    // ends for any reason: finished, failed, cancelled or dropped by its consumer.
    static std::pair<DownloadStream, Producer> create();
    void setTermination(std::function<void()> onTermination);

    DownloadStream(DownloadStream &&) noexcept;
    DownloadStream &operator=(DownloadStream &&) noexcept;
    DownloadStream(const DownloadStream &) = delete;
    DownloadStream &operator=(const DownloadStream &) = delete;
    ~DownloadStream();

    // The next event; nullopt once the download has finished. A stopped token
    // cancels the download and gives a Cancelled error event.
    QCoro::Task<std::optional<DownloadEvent>> next(std::stop_token token = {});
    void cancel();

private:
    explicit DownloadStream(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    static QCoro::Task<std::optional<DownloadEvent>> receive(std::shared_ptr<State> state, std::stop_token token);
    static void end(const std::shared_ptr<State> &state, std::optional<DownloadError> error);

    std::shared_ptr<State> m_state;
};

// What the caller knows of a file's size.
struct DownloadSizeBounds {
    // The least the whole file holds, whatever length the server announces: an
    // error page sent with a 200 and its own length fails as TooSmall before any
    // of it is kept. A body sent without a length ends the way a cut connection
    // does, and Qt now and then takes a chunked one cut between its chunks for
    // whole, so such a body is whole only when it reaches this; short of it the
    // download fails as Incomplete.
    std::optional<std::int64_t> minBytes;
    // The most the file may hold: a transfer announcing or sending more fails as TooLarge.
    std::optional<std::int64_t> maxBytes;
};

// Fetches one remote file into a local path, straight to disk. The transfer has
// started when download() returns; the stream reports its progress and outcome.
class FileDownloading {
public:
    virtual ~FileDownloading() = default;
    // `expectedBytes` is the size the progress is measured against when the server
    // gives no length, and the size named when such a body ends short.
    virtual DownloadStream download(QUrl from, QString to, std::optional<std::int64_t> expectedBytes,
                                    DownloadSizeBounds bounds = {}) = 0;
};

} // namespace tessivane
