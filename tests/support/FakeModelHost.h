#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tessivane::test {

// One file the fake model host serves, and how it sends it.
struct HostedFile {
    enum class Framing {
        ContentLength,  // Content-Length header, then the body
        Chunked,        // Transfer-Encoding: chunked, no length
        CloseDelimited, // no length at all; the end of the body is the end of the connection
    };

    int status = 200;
    // The body: `data` when set, else `size` bytes of FakeModelHost::byteAt().
    std::optional<QByteArray> data;
    std::int64_t size = 0;
    Framing framing = Framing::ContentLength;
    std::int64_t chunkSize = 64 * 1024;
    std::chrono::milliseconds chunkDelay{0}; // pause between chunks: a slow host
    std::optional<std::int64_t> dropAfter;   // close the connection after this many body bytes
    std::optional<std::int64_t> pauseAfter;  // hold the rest until resume()
    QString redirectTo;                      // answer 302 with this path as Location
    std::optional<std::int64_t> announcedSize; // Content-Length sent in place of the body's size

    static HostedFile bytes(QByteArray body, Framing framing = Framing::ContentLength);
    static HostedFile generated(std::int64_t size, Framing framing = Framing::ContentLength);
    static HostedFile error(int status, QByteArray body);
    static HostedFile redirect(QString path);

    std::int64_t bodySize() const { return data ? data->size() : size; }
};

// A loopback model-hosting site over real HTTP/1.1: GET of a served path answers
// with its file, framed and paced as asked; any other path gets 404. The body is
// produced piece by piece as the socket drains, so files of any size cost no memory.
class FakeModelHost : public QObject {
    Q_OBJECT
public:
    explicit FakeModelHost(QObject *parent = nullptr);
    ~FakeModelHost() override;

    bool listen(); // on 127.0.0.1, a free port
    quint16 port() const;
    QString baseUrl() const; // http://127.0.0.1:<port>

    void serve(const QString &path, HostedFile file);
    // Lets every transfer held at its pauseAfter point go on.
    void resume();

    // The generated content: byte i of every generated file.
    static char byteAt(std::int64_t index);
    static QByteArray generatedContent(std::int64_t size);

    QStringList requestedPaths() const { return m_requestedPaths; }
    QList<QByteArray> requestHeaders(int index) const { return m_requestHeaders.value(index); }
    int openConnections() const;
    int pausedTransfers() const;

Q_SIGNALS:
    void transferPaused();

private:
    struct Transfer;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QString &path);
    void pump(Transfer *transfer);

    QTcpServer *m_server;
    QHash<QString, HostedFile> m_files;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, std::shared_ptr<Transfer>> m_transfers;
    QStringList m_requestedPaths;
    QList<QList<QByteArray>> m_requestHeaders;
};

} // namespace tessivane::test
