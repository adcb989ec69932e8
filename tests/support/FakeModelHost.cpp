/*
 * Serves scripted files over loopback sockets, with one request answered per connection.
 * onReadyRead waits for the full header block and records it, respond looks the path up and writes
 * the head, and pump sends the body. From then on pump is driven by the socket draining, by the
 * chunk delay timer or by resume(), and the flags in Transfer decide whether such a call may send
 * anything. The transfer stays in m_transfers until its socket is destroyed.
 */
#include "FakeModelHost.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace tessivane::test {

namespace {

// Keeps the socket's own buffer small: the next piece is made when it drains.
constexpr qint64 kSocketBacklog = 256 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// byteAt() repeats every 251 bytes: generated content is copied from one period,
// so files of hundreds of MB cost little time to serve.
constexpr std::int64_t kPeriod = 251;

// Writes the bytes for positions start to start + count by copying runs of the period. For start
// 500 and count 10, the offset is 249, so the first run is 2 bytes and the second takes 8 from the
// period's beginning.
void fillGenerated(char *out, std::int64_t start, std::int64_t count)
{
    static const QByteArray period = [] {
        QByteArray bytes(qsizetype(kPeriod), Qt::Uninitialized);
        for (std::int64_t i = 0; i < kPeriod; ++i)
            bytes[qsizetype(i)] = FakeModelHost::byteAt(i);
        return bytes;
    }();
    std::int64_t offset = start % kPeriod;
    while (count > 0) {
        const std::int64_t run = std::min(count, kPeriod - offset);
        std::memcpy(out, period.constData() + offset, size_t(run));
        out += run;
        count -= run;
        offset = 0;
    }
}

} // namespace

HostedFile HostedFile::bytes(QByteArray body, Framing framing)
{
    HostedFile file;
    file.data = std::move(body);
    file.framing = framing;
    return file;
}

HostedFile HostedFile::generated(std::int64_t size, Framing framing)
{
    HostedFile file;
    file.size = size;
    file.framing = framing;
    return file;
}

HostedFile HostedFile::error(int status, QByteArray body)
{
    HostedFile file = bytes(std::move(body));
    file.status = status;
    return file;
}

HostedFile HostedFile::redirect(QString path)
{
    // An empty but set `data` makes bodySize() 0, so the redirect announces a Content-Length of 0.
    HostedFile file = bytes({});
    file.status = 302;
    file.redirectTo = std::move(path);
    return file;
}

// Progress of one response. `file` is a copy of the served entry, so changes made to it during a
// transfer leave later requests for the same path untouched. `sent` counts body bytes only,
// without the head or chunk framing.
struct FakeModelHost::Transfer {
    QPointer<QTcpSocket> socket;
    HostedFile file;
    std::int64_t sent = 0;
    bool paused = false;
    bool waiting = false; // a chunk delay is running
    bool done = false;
};

FakeModelHost::FakeModelHost(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeModelHost::onNewConnection);
}

FakeModelHost::~FakeModelHost()
{
    // abort() emits disconnected, whose handler touches m_buffers, so this runs while the members
    // still exist. The handler only schedules the socket's deletion, so m_transfers does not
    // change under the loop.
    for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
        if (it.value()->socket)
            it.value()->socket->abort();
    }
}

bool FakeModelHost::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeModelHost::port() const
{
    return m_server->serverPort();
}

QString FakeModelHost::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeModelHost::serve(const QString &path, HostedFile file)
{
    m_files.insert(path, std::move(file));
}

char FakeModelHost::byteAt(std::int64_t index)
{
    // Adding 251 to the index adds a multiple of 251 to the product, hence the period. Index 0
    // gives 7, index 1 gives 38, and index 8 wraps from 255 to 4. A change here must keep kPeriod
    // true.
    return char((index * 31 + 7) % 251);
}

QByteArray FakeModelHost::generatedContent(std::int64_t size)
{
    QByteArray content(qsizetype(size), Qt::Uninitialized);
    fillGenerated(content.data(), 0, size);
    return content;
}

int FakeModelHost::openConnections() const
{
    int open = 0;
    for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
        // Counts connections that have sent a complete request; one that is merely open has no
        // transfer yet.
        if (it.value()->socket && it.value()->socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

int FakeModelHost::pausedTransfers() const
{
    return int(std::count_if(m_transfers.begin(), m_transfers.end(),
                             [](const std::shared_ptr<Transfer> &transfer) { return transfer->paused; }));
}

void FakeModelHost::resume()
{
    const auto transfers = m_transfers.values();
    for (const auto &transfer : transfers) {
        if (!transfer->paused)
            continue;
        transfer->paused = false;
        // Without this reset pump would find `sent` still at the pause point and stop again at
        // once.
        transfer->file.pauseAfter.reset();
        pump(transfer.get());
    }
}

void FakeModelHost::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        // The transfer goes only when the socket is destroyed, not on disconnect, so the raw
        // pointer held by a chunk delay timer stays valid as long as that timer can fire.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_transfers.remove(socket); });
    }
}

void FakeModelHost::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // A connection with a transfer has had its one request, so later bytes on it start no second
    // response.
    if (end < 0 || m_transfers.contains(socket))
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Only the path is kept for the lookup: "/a/b?x=1" finds the file served as "/a/b".
    const QString path = QUrl(QString::fromUtf8(requestLine.value(1))).path();
    QList<QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i)
        headers << lines[i].trimmed();
    // Path and headers are appended together, so the same index in both lists means the same
    // request.
    m_requestedPaths << path;
    m_requestHeaders << headers;
    respond(socket, path);
}

void FakeModelHost::respond(QTcpSocket *socket, const QString &path)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->socket = socket;
    transfer->file = m_files.value(path, HostedFile::error(404, "Not Found"));
    m_transfers.insert(socket, transfer);

    const HostedFile &file = transfer->file;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(file.status) + ' ' + reasonPhrase(file.status) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    if (!file.redirectTo.isEmpty())
        head += "Location: " + file.redirectTo.toUtf8() + "\r\n";
    switch (file.framing) {
    case HostedFile::Framing::ContentLength:
        // An announced size replaces only the header's number; pump still sends bodySize() bytes.
        // Announcing 100 for a body of 60 leaves the client 40 short when the connection closes.
        head += "Content-Length: " + QByteArray::number(qint64(file.announcedSize.value_or(file.bodySize()))) + "\r\n";
        break;
    case HostedFile::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case HostedFile::Framing::CloseDelimited:
        break;
    }
    head += "\r\n";
    socket->write(head);
    // The weak pointer leaves m_transfers as the lasting owner, and lock() keeps the transfer
    // alive while pump runs.
    connect(socket, &QTcpSocket::bytesWritten, this, [this, weak = std::weak_ptr<Transfer>(transfer)] {
        if (auto transfer = weak.lock())
            pump(transfer.get());
    });
    pump(transfer.get());
}

void FakeModelHost::pump(Transfer *transfer)
{
    QTcpSocket *socket = transfer->socket;
    // bytesWritten also fires during a pause, a chunk delay or the closing of the socket; these
    // flags keep it from sending early or finishing twice.
    if (!socket || transfer->done || transfer->paused || transfer->waiting)
        return;
    HostedFile &file = transfer->file;
    const std::int64_t total = file.bodySize();
    while (socket->bytesToWrite() < kSocketBacklog) {
        // Checked before the drop, so when both points are equal the transfer pauses first and
        // drops after resume(). A pause point at or past the end of the body never holds it.
        if (file.pauseAfter && transfer->sent >= *file.pauseAfter && transfer->sent < total) {
            transfer->paused = true;
            Q_EMIT transferPaused();
            return;
        }
        if (file.dropAfter && transfer->sent >= *file.dropAfter) {
            transfer->done = true;
            // disconnectFromHost() sends what is already queued before closing, so the client can
            // still get the bytes up to the drop point. A chunked body dropped here lacks its
            // final zero chunk.
            socket->disconnectFromHost();
            return;
        }
        if (transfer->sent >= total) {
            if (file.framing == HostedFile::Framing::Chunked)
                socket->write("0\r\n\r\n");
            transfer->done = true;
            socket->disconnectFromHost();
            return;
        }
        // Pieces are cut to end exactly on a drop or pause point. With chunkSize 65536 and
        // dropAfter 100000, the pieces are 65536 and 34464. The checks above leave both remainders
        // positive, but chunkSize must be above zero for the loop to advance.
        std::int64_t piece = std::min(file.chunkSize, total - transfer->sent);
        if (file.dropAfter)
            piece = std::min(piece, *file.dropAfter - transfer->sent);
        if (file.pauseAfter)
            piece = std::min(piece, *file.pauseAfter - transfer->sent);
        QByteArray bytes;
        if (file.data) {
            bytes = file.data->mid(qsizetype(transfer->sent), qsizetype(piece));
        } else {
            bytes.resize(qsizetype(piece));
            fillGenerated(bytes.data(), transfer->sent, piece);
        }
        if (file.framing == HostedFile::Framing::Chunked)
            socket->write(QByteArray::number(qint64(piece), 16) + "\r\n" + bytes + "\r\n");
        else
            socket->write(bytes);
        transfer->sent += piece;
        if (file.chunkDelay.count() > 0) {
            transfer->waiting = true;
            // With the socket as context the timer's call is dropped if the socket is destroyed
            // first.
            QTimer::singleShot(file.chunkDelay, socket, [this, transfer] {
                transfer->waiting = false;
                pump(transfer);
            });
            return;
        }
    }
}

} // namespace tessivane::test
