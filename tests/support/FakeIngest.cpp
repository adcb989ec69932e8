/*
 * Reads HTTP requests off loopback sockets and answers them from a queue. Bytes gather in one
 * buffer per socket, and onReadyRead cuts complete requests from its front, records each, then
 * writes the reply. Connections stay open after a reply, so one socket can carry several requests
 * in turn.
 */
#include "support/FakeIngest.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace tessivane::test {

FakeIngest::FakeIngest(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

FakeIngest::~FakeIngest() = default;

bool FakeIngest::listen()
{
    return m_server->listen(QHostAddress::LocalHost);
}

QString FakeIngest::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort());
}

void FakeIngest::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Loops because one read may bring several requests, or only part of one; an unfinished
    // request stays buffered until more bytes arrive.
    while (true) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        qsizetype length = 0;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n". With headerEnd 50 and a length of 20, the request
        // is complete at 74 bytes; without a Content-Length the body counts as empty.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        requests.append({requestLine.value(0), QString::fromUtf8(requestLine.value(1)), buffer.mid(headerEnd + 4, length)});
        buffer.remove(0, headerEnd + 4 + length);
        const auto [status, given] = m_answers.isEmpty() ? QPair<int, QByteArray>(200, {}) : m_answers.takeFirst();
        const QByteArray body = !given.isEmpty() ? given : QByteArray("{\"code\":") + QByteArray::number(status) + "}";
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Emitted after the request is recorded, so a connected slot already finds it in
        // `requests`.
        Q_EMIT received();
    }
}

} // namespace tessivane::test
