#include "Tessivane/voice/NetworkAccessDownloadManager.h"

#include "Tessivane/base/Redact.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tessivane {

namespace {

// Qt stops reading from the socket while this much is waiting for us, so a slow
// disk cannot make the body pile up in memory.
constexpr qint64 kReadBufferSize = 1 << 20;
constexpr qint64 kChunkSize = 256 * 1024;

QString partPathFor(const QString &destination)
{
    return destination + QStringLiteral(".part");
}

// The partial files of the transfers in flight (main thread only).
QSet<QString> &partsInFlight()
{
    static QSet<QString> parts;
    return parts;
}

DownloadError fileError(const QString &text)
{
    return DownloadError::file(text);
}

// One transfer: the reply, the partial file and the producing end of the stream.
class DownloadDelegate final : public QObject {
public:
    DownloadDelegate(QUrl from, QString destination, std::optional<std::int64_t> expectedBytes,
                     DownloadSizeBounds bounds, DownloadStream::Producer producer)
        : m_destination(std::move(destination))
        , m_partPath(partPathFor(m_destination))
        , m_expectedBytes(expectedBytes)
        , m_minBytes(bounds.minBytes)
        , m_maxBytes(bounds.maxBytes)
        , m_producer(std::move(producer))
    {
        partsInFlight().insert(m_partPath);
        m_manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkRequest request(from);
        request.setTransferTimeout(NetworkAccessDownloadManager::kTransferTimeoutMs);
        // The stored bytes must be the announced bytes: no transparent decompression.
        request.setRawHeader("Accept-Encoding", "identity");
        m_reply = m_manager.get(request);
        m_reply->setReadBufferSize(kReadBufferSize);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &DownloadDelegate::onMetaDataChanged);
        connect(m_reply, &QNetworkReply::readyRead, this, &DownloadDelegate::onReadyRead);
        connect(m_reply, &QNetworkReply::finished, this, &DownloadDelegate::onFinished);
    }

    ~DownloadDelegate() override
    {
        m_released = true;
        if (!m_ended)
            abandon(DownloadError::cancelled());
    }

    // The stream's termination: stops a transfer still running.
    void cancel()
    {
        if (!m_ended)
            abandon(DownloadError::cancelled());
    }

private:
    std::int64_t announcedLength() const
    {
        const QVariant header = m_reply->header(QNetworkRequest::ContentLengthHeader);
        bool ok = false;
        const qint64 length = header.toLongLong(&ok);
        return ok ? length : -1;
    }

    std::int64_t progressTotal() const
    {
        const std::int64_t announced = announcedLength();
        if (announced > 0)
            return announced;
        return m_expectedBytes.value_or(0);
    }

    // Checks the answer before its first byte is kept. False when the transfer ended.
    bool acceptAnswer()
    {
        if (m_accepted)
            return true;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        const int code = status.toInt();
        if (code < 200 || code > 299) {
            abandon(DownloadError::badStatus(code));
            return false;
        }
        const QString parent = QFileInfo(m_destination).absolutePath();
        if (!QDir().mkpath(parent)) {
            abandon(fileError(QStringLiteral("Could not create the folder %1.").arg(parent)));
            return false;
        }
        m_file.setFileName(m_partPath);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            abandon(fileError(QStringLiteral("Could not write %1: %2").arg(m_partPath, m_file.errorString())));
            return false;
        }
        m_accepted = true;
        return true;
    }

    // Moves what has arrived to the file. False when the transfer ended.
    bool drain()
    {
        if (!acceptAnswer())
            return false;
        bool wrote = false;
        for (;;) {
            const qint64 read = m_reply->read(m_buffer.data(), qint64(m_buffer.size()));
            if (read <= 0)
                break;
            if (m_maxBytes && m_written + read > *m_maxBytes) {
                abandon(DownloadError::tooLarge(*m_maxBytes));
                return false;
            }
            if (m_file.write(m_buffer.data(), read) != read) {
                abandon(fileError(QStringLiteral("Could not write %1: %2").arg(m_partPath, m_file.errorString())));
                return false;
            }
            m_written += read;
            wrote = true;
        }
        if (wrote)
            m_producer.yield(DownloadProgress{m_written, progressTotal()});
        return true;
    }

    // A length out of bounds is refused before any of the body is stored.
    void onMetaDataChanged()
    {
        if (!m_ended)
            refuseAnnouncedLength();
    }

    // False when the announced length is out of bounds and the transfer ended.
    bool refuseAnnouncedLength()
    {
        const std::int64_t announced = announcedLength();
        if (m_maxBytes && announced > *m_maxBytes) {
            abandon(DownloadError::tooLarge(*m_maxBytes));
            return false;
        }
        // A 200 carrying an error or login page with its own length is no model.
        if (m_minBytes && announced >= 0 && announced < *m_minBytes && isSuccessStatus()) {
            abandon(DownloadError::tooSmall(announced, *m_minBytes));
            return false;
        }
        return true;
    }

    bool isSuccessStatus() const
    {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
    }

    void onReadyRead()
    {
        if (!m_ended)
            drain();
    }

    void onFinished()
    {
        if (m_ended)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            abandon(DownloadError::badStatus(status.toInt()));
            return;
        }
        if (m_reply->error() != QNetworkReply::NoError) {
            abandon(transportError());
            return;
        }
        if (!refuseAnnouncedLength() || !drain())
            return;
        const std::int64_t announced = announcedLength();
        if (announced >= 0 && m_written != announced) {
            abandon(DownloadError::incomplete(m_written, announced));
            return;
        }
        // Without a length a cut connection looks like the end of the body, and
        // so, now and then, does one cut between two chunks of a chunked body.
        if (announced < 0 && m_minBytes && m_written < *m_minBytes) {
            abandon(DownloadError::incomplete(m_written, std::max(*m_minBytes, m_expectedBytes.value_or(0))));
            return;
        }
        if (!m_file.flush() || ::fsync(m_file.handle()) != 0) {
            abandon(fileError(QStringLiteral("Could not write %1: %2").arg(m_partPath, m_file.errorString())));
            return;
        }
        m_file.close();
        // rename(2) replaces an existing model in one step: readers see the old
        // file or the new one, never a missing or half-written one.
        if (QFileInfo(m_destination).isDir())
            QDir().rmdir(m_destination);
        if (std::rename(QFile::encodeName(m_partPath).constData(), QFile::encodeName(m_destination).constData()) != 0) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            abandon(fileError(QStringLiteral("Could not move the download to %1: %2").arg(m_destination, reason)));
            return;
        }
        const qint64 size = QFileInfo(m_destination).size();
        m_ended = true;
        m_producer.yield(DownloadProgress{size, size});
        m_producer.finish();
        release();
    }

    DownloadError transportError() const
    {
        switch (m_reply->error()) {
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: // how Qt ends a transfer that timed out
            return DownloadError::timedOut();
        default:
            return DownloadError::transport(redactSecrets(m_reply->errorString()));
        }
    }

    // Ends the transfer without a file: the reply stops and the partial file goes.
    void abandon(DownloadError error)
    {
        m_ended = true;
        if (m_reply) {
            m_reply->disconnect(this);
            // Not from inside the reply's own signal: Qt may still be finishing it.
            QMetaObject::invokeMethod(m_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
        if (m_file.isOpen())
            m_file.close();
        QFile::remove(m_partPath);
        m_producer.fail(std::move(error));
        release();
    }

    void release()
    {
        partsInFlight().remove(m_partPath);
        if (!m_released) {
            m_released = true;
            deleteLater();
        }
    }

    QNetworkAccessManager m_manager;
    QPointer<QNetworkReply> m_reply;
    QString m_destination;
    QString m_partPath;
    std::optional<std::int64_t> m_expectedBytes;
    std::optional<std::int64_t> m_minBytes;
    std::optional<std::int64_t> m_maxBytes;
    DownloadStream::Producer m_producer;
    QFile m_file;
    std::vector<char> m_buffer = std::vector<char>(kChunkSize);
    std::int64_t m_written = 0;
    bool m_accepted = false;
    bool m_ended = false;
    bool m_released = false;
};

} // namespace

QString NetworkAccessDownloadManager::partPath(const QString &destination)
{
    return partPathFor(destination);
}

bool NetworkAccessDownloadManager::isWriting(const QString &partPath)
{
    return partsInFlight().contains(partPath);
}

DownloadStream NetworkAccessDownloadManager::download(QUrl from, QString to, std::optional<std::int64_t> expectedBytes,
                                                     DownloadSizeBounds bounds)
{
    auto [stream, producer] = DownloadStream::create();
    QPointer<DownloadDelegate> delegate =
        new DownloadDelegate(std::move(from), std::move(to), expectedBytes, bounds, producer);
    stream.setTermination([delegate] {
        if (delegate)
            delegate->cancel();
    });
    return std::move(stream);
}

} // namespace tessivane
