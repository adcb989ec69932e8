// Streams a 100 KB agent reply in 10-character deltas through the live message
// sender, against a loopback Bot API over real HTTP and the real continuous
// clock. Reports the Telegram calls made (edits, new messages) and the process
// CPU time per delta (the in-process server included).

#include "Tessivane/fleet/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <ctime>

namespace {

using namespace tessivane;

const QString kToken = QStringLiteral("123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ");
constexpr qsizetype kReplyBytes = 100 * 1024;
constexpr qsizetype kDeltaLength = 10;

// Just enough Bot API for the sender: every call succeeds with a message.
class LoopbackBotApi {
public:
    LoopbackBotApi()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    int edits = 0;
    int sends = 0;

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QByteArray head = buffer.left(headerEnd).toLower();
            const qsizetype lengthAt = head.indexOf("content-length:");
            const qsizetype length = lengthAt < 0 ? 0
                : head.mid(lengthAt + 15, head.indexOf('\n', lengthAt) - lengthAt - 15).trimmed().toLongLong();
            if (buffer.size() < headerEnd + 4 + length)
                return;
            if (head.contains("/editmessagetext"))
                ++edits;
            else if (head.contains("/sendmessage"))
                ++sends;
            buffer.remove(0, headerEnd + 4 + length);
            const QByteArray body = "{\"ok\":true,\"result\":{\"message_id\":" + QByteArray::number(sends)
                + ",\"chat\":{\"id\":1,\"type\":\"private\"},\"date\":1}}";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body);
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QString replyText()
{
    static const QString line = QStringLiteral("Here is **bold** text, `code`, and a [link](https://example.com). ");
    QString text;
    while (text.size() < kReplyBytes)
        text += line;
    return text.left(kReplyBytes);
}

void BM_StreamReplyInSmallDeltas(benchmark::State &state)
{
    LoopbackBotApi api;
    qputenv("TELEGRAM_API_URL", api.baseUrl().toUtf8());
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    const QString reply = replyText();
    double cpu = 0;
    std::int64_t deltas = 0;
    for (auto _ : state) {
        TelegramMessageSender sender(*client);
        const double start = processCpuSeconds();
        for (qsizetype at = 0; at < reply.size(); at += kDeltaLength) {
            auto result = QCoro::waitFor(sender.streamText(1, reply.mid(at, kDeltaLength)));
            benchmark::DoNotOptimize(result);
            ++deltas;
        }
        QCoro::waitFor(sender.finalize(1));
        cpu += processCpuSeconds() - start;
    }
    state.counters["edits"] = benchmark::Counter(api.edits, benchmark::Counter::kAvgIterations);
    state.counters["messages"] = benchmark::Counter(api.sends, benchmark::Counter::kAvgIterations);
    state.counters["cpu_us_per_delta"] = deltas ? cpu * 1e6 / double(deltas) : 0;
}
BENCHMARK(BM_StreamReplyInSmallDeltas)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
