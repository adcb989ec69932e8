#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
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
    // The next answers, one per request, before the default 200.
    void queueStatus(int status) { m_statuses << status; }

    QList<Request> requests;

Q_SIGNALS:
    void received();

private:
    void onReadyRead(QTcpSocket *socket);

    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<int> m_statuses;
};

} // namespace tessivane::test
