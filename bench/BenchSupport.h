#pragma once

// Helpers shared by the benchmarks.

#include "Tessivane/bot/BotConfig.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#ifdef TESSIVANE_BENCH_HAS_FAKES
#include "support/FakeBotApiServer.h"

#include <QMetaObject>
#include <QThread>

#include <pthread.h>
#include <time.h>

#include <memory>
#include <optional>
#include <type_traits>
#endif

#include <functional>

namespace tessivane::bench {

// A chat-mode bot that never asks: nothing but the measured path runs.
inline BotConfig quietBotConfig(const QString &id, const QString &name, const QString &projectDir,
                                const QString &token)
{
    BotConfig config;
    config.id = id;
    config.name = name;
    config.token = token;
    config.projectDir = projectDir;
    config.model = QStringLiteral("claude-sonnet-4-5");
    config.mode = QStringLiteral("chat");
    config.whisperMethod = QStringLiteral("none");
    config.whisperModelSize = QStringLiteral("base");
    config.permissionMode = QStringLiteral("autoAllow");
    return config;
}

// main() of a Google Benchmark program whose code needs a Qt application.
inline int runBenchmarks(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A "Vm…" field of /proc/self/status (VmRSS, VmHWM), in KiB.
inline long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

inline void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

#ifdef TESSIVANE_BENCH_HAS_FAKES

// Sends answer with the sent message and edits with the edited one, as the real
// service does; the engine and the sender need the message ids.
inline void answerWithMessages(test::FakeBotApiServer &server)
{
    using test::FakeReply;
    using test::Json;
    using test::RecordedRequest;
    auto nextId = std::make_shared<std::int64_t>(1000);
    auto chatOf = [](const RecordedRequest &request) {
        const Json &chat = request.params.value("chat_id", Json(0));
        return chat.is_string() ? std::stoll(chat.get<std::string>()) : chat.get<std::int64_t>();
    };
    server.setHandler(QStringLiteral("sendMessage"), [nextId, chatOf](const RecordedRequest &request) {
        return FakeReply::ok(Json{{"message_id", ++*nextId},
                                  {"chat", {{"id", chatOf(request)}, {"type", "private"}}},
                                  {"date", 1767000000},
                                  {"text", request.params.value("text", Json(""))}});
    });
    server.setHandler(QStringLiteral("editMessageText"), [chatOf](const RecordedRequest &request) {
        return FakeReply::ok(Json{{"message_id", request.params.value("message_id", Json(0))},
                                  {"chat", {{"id", chatOf(request)}, {"type", "private"}}},
                                  {"date", 1767000000},
                                  {"text", request.params.value("text", Json(""))}});
    });
}

// The loopback Bot API on a thread of its own: its work neither waits in line on
// the measured code's event loop nor is counted as that code's CPU time.
class ThreadedBotApi {
public:
    ThreadedBotApi()
    {
        m_anchor = new QObject;
        m_anchor->moveToThread(&m_thread);
        m_thread.start();
        call([this] {
            m_server = std::make_unique<test::FakeBotApiServer>();
            m_server->listen();
            m_baseUrl = m_server->baseUrl();
            pthread_getcpuclockid(pthread_self(), &m_cpuClock);
        });
    }

    ~ThreadedBotApi()
    {
        call([this] { m_server.reset(); });
        m_thread.quit();
        m_thread.wait();
        delete m_anchor;
    }

    QString baseUrl() const { return m_baseUrl; }

    // Runs `work` with the server on its thread and returns what it returns.
    template <typename Work>
    auto with(Work work)
    {
        using Result = std::invoke_result_t<Work, test::FakeBotApiServer &>;
        if constexpr (std::is_void_v<Result>) {
            call([&] { work(*m_server); });
        } else {
            std::optional<Result> result;
            call([&] { result.emplace(work(*m_server)); });
            return std::move(*result);
        }
    }

    // CPU time the server's thread has used so far.
    double cpuSeconds() const
    {
        timespec now{};
        clock_gettime(m_cpuClock, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

private:
    template <typename Work>
    void call(Work work)
    {
        QMetaObject::invokeMethod(m_anchor, [&] { work(); }, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject *m_anchor = nullptr;
    std::unique_ptr<test::FakeBotApiServer> m_server;
    QString m_baseUrl;
    clockid_t m_cpuClock = CLOCK_THREAD_CPUTIME_ID;
};

#endif

} // namespace tessivane::bench
