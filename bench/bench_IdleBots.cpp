// Resident memory of N idle running bots: N real engines, each with its real
// Telegram client over one shared fetcher, long-polling a loopback Bot API that
// runs in a child process (so its sockets and records are not counted here).
// Once all N polls are held the bots idle for a while, their polls coming back
// empty and going out again, and the process prints its VmRSS and VmHWM. Run it
// with 0 bots for the baseline; the difference divided by N is the cost of a bot.
//
//   bench_IdleBots <bots> [settle-ms]   prints "bots=N rss_kib=… hwm_kib=…"
//   bench_IdleBots --serve <hold-ms>    the child: serves, prints "port P", then "held K"

#include "BenchSupport.h"

#include "Tessivane/base/Settings.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>
#include <memory>
#include <vector>

#ifdef TESSIVANE_BENCH_HAS_FAKES

namespace {

using namespace tessivane;

// Long polls are held this long, then answered empty, as Telegram does when
// nothing happens; the bots poll again at once.
constexpr int kHoldMs = 1000;

int serve(int holdMs)
{
    test::FakeBotApiServer server;
    if (!server.listen())
        return 1;
    server.setMaxHold(std::chrono::milliseconds(holdMs));
    std::printf("port %d\n", int(server.port()));
    std::fflush(stdout);
    QObject::connect(&server, &test::FakeBotApiServer::pollHeld, [&server] {
        std::printf("held %d\n", server.heldPolls());
        std::fflush(stdout);
    });
    // The measuring process holds our standard input: when it ends, however it
    // ends, so do we.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

BotConfig idleConfig(int index, const QString &projectDir, const QString &token)
{
    return bench::quietBotConfig(QStringLiteral("idlebot%1").arg(index, 5, 10, QLatin1Char('0')),
                                 QStringLiteral("Idle %1").arg(index), projectDir, token);
}

int measure(int bots, int settleMs)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());

    // The server, and what it last said.
    QProcess server;
    int port = 0;
    int held = 0;
    QObject::connect(&server, &QProcess::readyReadStandardOutput, [&] {
        while (server.canReadLine()) {
            const QList<QByteArray> words = server.readLine().trimmed().split(' ');
            if (words.value(0) == "port")
                port = words.value(1).toInt();
            else if (words.value(0) == "held")
                held = words.value(1).toInt();
        }
    });
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(kHoldMs)});
    QElapsedTimer waited;
    waited.start();
    bench::spinUntil([&] { return port != 0 || server.state() == QProcess::NotRunning || waited.elapsed() > 10000; });
    if (port == 0) {
        std::fprintf(stderr, "the loopback Bot API did not start\n");
        return 1;
    }
    qputenv(Settings::kTelegramApiUrl, QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());

    auto fetcher = std::make_shared<NetworkAccessFetcher>();
    std::vector<std::shared_ptr<BotOrchestrator>> fleet;
    std::vector<QCoro::Task<>> running;
    auto stopped = std::make_shared<int>(0);
    for (int i = 0; i < bots; ++i) {
        const QString token = QStringLiteral("%1:AAidleBenchTokenSecretPart_000000").arg(100000 + i);
        auto client = TelegramBotClient::create(token, fetcher);
        if (!client) {
            std::fprintf(stderr, "no client\n");
            return 1;
        }
        auto engine = std::make_shared<BotOrchestrator>(idleConfig(i, home.path(), token), *client);
        running.push_back([](std::shared_ptr<BotOrchestrator> e, std::shared_ptr<int> done) -> QCoro::Task<> {
            co_await e->start();
            ++*done;
        }(engine, stopped));
        fleet.push_back(engine);
    }

    waited.restart();
    bench::spinUntil([&] { return held >= bots || waited.elapsed() > 60000; });
    if (held < bots) {
        std::fprintf(stderr, "only %d of %d polls held\n", held, bots);
        return 1;
    }
    waited.restart();
    bench::spinUntil([&] { return waited.elapsed() >= settleMs; });
    const long rss = bench::statusKiB("VmRSS");
    const long hwm = bench::statusKiB("VmHWM");
    std::printf("bots=%d rss_kib=%ld hwm_kib=%ld\n", bots, rss, hwm);
    std::fflush(stdout);

    for (auto &engine : fleet)
        QCoro::waitFor(engine->stop());
    waited.restart();
    bench::spinUntil([&] { return *stopped == bots || waited.elapsed() > 10000; });
    server.kill();
    server.waitForFinished();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == u"--serve")
        return serve(args.value(2, QString::number(kHoldMs)).toInt());
    bool ok = false;
    const int bots = args.value(1).toInt(&ok);
    if (!ok || bots < 0) {
        std::fprintf(stderr, "usage: %s <bots> [settle-ms]\n", argv[0]);
        return 2;
    }
    return measure(bots, args.value(2, QStringLiteral("5000")).toInt());
}

#else

int main()
{
    std::fprintf(stderr, "built without the loopback fakes of the tests\n");
    return 1;
}

#endif
