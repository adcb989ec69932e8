#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace tessivane::test {

// A loopback HTTP endpoint that takes POSTs (an analytics ingest): records each
// request's path and body and answers with the next queued status, else 200.
class FakeIngest : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QString path;
        QByteArray body;
    };

    explicit FakeIngest(QObject *parent = nullptr);
    ~FakeIngest() override;

    bool listen();
    QString baseUrl() const;
    // The next answers, one per request, before the default 200: a status with
    // {"code": status}, or a status with a body of its own.
    void queueStatus(int status) { m_answers.append(qMakePair(status, QByteArray())); }
    void queueAnswer(int status, const QByteArray &body) { m_answers.append(qMakePair(status, body)); }

    QList<Request> requests;

Q_SIGNALS:
    void received();

private:
    void onReadyRead(QTcpSocket *socket);

    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPair<int, QByteArray>> m_answers;
};

} // namespace tessivane::test
