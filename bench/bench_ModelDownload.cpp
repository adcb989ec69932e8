// A model download of hundreds of MB from a loopback host that streams the body:
// the file goes straight to disk, so the process's memory stays flat whatever the
// size. Reports the peak resident memory during the download and its growth over
// the resident memory before it (both in MiB); the growth should stay a few MiB.

#include "Tessivane/voice/NetworkAccessDownloadManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessivane;

// Serves every request with `size` bytes and a Content-Length, written from one
// small buffer, on a thread of its own.
class StreamingHost {
public:
    explicit StreamingHost(std::int64_t size)
        : m_size(size)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingHost()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/model.bin").arg(m_port)); }

private:
    void serve()
    {
        std::vector<char> block(64 * 1024, 'm');
        while (!m_stopping) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, std::size_t(got));
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + std::to_string(m_size) + "\r\nConnection: close\r\n\r\n";
            bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
            for (std::int64_t sent = 0; ok && sent < m_size;) {
                const std::size_t piece = std::size_t(std::min<std::int64_t>(std::int64_t(block.size()), m_size - sent));
                const ssize_t wrote = ::send(client, block.data(), piece, MSG_NOSIGNAL);
                ok = wrote > 0;
                sent += ok ? wrote : 0;
            }
            ::close(client);
        }
    }

    std::int64_t m_size;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// VmRSS or VmHWM from /proc/self/status, in KiB.
long statusKiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

QCoro::Task<bool> downloadAll(DownloadStream stream)
{
    while (auto event = co_await stream.next()) {
        if (!*event)
            co_return false;
    }
    co_return true;
}

void BM_ModelDownloadToDisk(benchmark::State &state)
{
    const std::int64_t size = state.range(0) * 1024 * 1024;
    StreamingHost host(size);
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("models/ggml-medium.bin"));
    NetworkAccessDownloadManager manager;
    double peakMiB = 0;
    double growthMiB = 0;

    for (auto _ : state) {
        QFile::remove(destination);
        const long before = statusKiB("VmRSS");
        resetPeakRss();
        const bool ok = QCoro::waitFor(downloadAll(manager.download(host.url(), destination, 1'530'000'000)));
        const long peak = statusKiB("VmHWM");
        if (!ok || QFile(destination).size() != size) {
            state.SkipWithError("download failed");
            break;
        }
        peakMiB = std::max(peakMiB, peak / 1024.0);
        growthMiB = std::max(growthMiB, (peak - before) / 1024.0);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["rss_growth_MiB"] = growthMiB;
}

BENCHMARK(BM_ModelDownloadToDisk)->Arg(256)->Arg(768)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
