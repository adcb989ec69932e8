// The dashboard's costs that grow with use.
//
//   bench_Dashboard console      appends 100 000 lines to a bot's console one at a
//                                time, as an engine does (posted to the main thread,
//                                the bot's console shown, following the end), and
//                                prints "us_per_line_1k=… us_per_line_100k=… …
//                                alone_ms_1k=… alone_ms_100k=…": around the 1 000th
//                                and the 100 000th line, the CPU cost of a line in a
//                                stream of one line a turn of the event loop or 100
//                                a turn, drawing and scrolling included, beyond the
//                                ease-out that ends the stream; and that of a line
//                                that comes alone, its ease-out and frames included.
//                                On the scene graph the app would choose; run it on
//                                an X display (bench.sh uses Xvfb).
//   bench_Dashboard screen <seconds>
//                                the dashboard in a 1080x720 window with 20 stopped
//                                bots, then with 3 of them running against a
//                                loopback Bot API, on the scene graph the app would
//                                choose; prints "renderer=… idle_frames=… idle_fps=…
//                                cpu_percent_idle=… fps_running=… cpu_percent_running=…
//                                rest_rss_kib=…" (the resident memory at rest, before
//                                any bot runs). Run it on an X display (bench.sh uses Xvfb).

#include "BenchSupport.h"
#include "WindowStartup.h"

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotAvatarProvider.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/ui/QmlEngineSetup.h"
#include "Tessivane/ui/SceneGraphChoice.h"
#include "Tessivane/ui/UIScale.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <time.h>

using namespace tessivane;

namespace {

// Secrets kept in memory: the benchmark needs no Secret Service.
class MemorySecrets final : public BotSecretStoring {
public:
    QCoro::Task<bool> saveToken(QString botId, QString token) override
    {
        m_items.insert(botId + QStringLiteral(".token"), token);
        co_return true;
    }
    QCoro::Task<bool> saveOpenAIKey(QString botId, QString key) override
    {
        m_items.insert(botId + QStringLiteral(".key"), key);
        co_return true;
    }
    QCoro::Task<std::optional<QString>> loadToken(QString botId) override
    {
        const auto it = m_items.constFind(botId + QStringLiteral(".token"));
        co_return it == m_items.constEnd() ? std::nullopt : std::optional(*it);
    }
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString botId) override
    {
        const auto it = m_items.constFind(botId + QStringLiteral(".key"));
        co_return it == m_items.constEnd() ? std::nullopt : std::optional(*it);
    }
    QCoro::Task<> deleteSecrets(QString botId) override
    {
        m_items.remove(botId + QStringLiteral(".token"));
        m_items.remove(botId + QStringLiteral(".key"));
        co_return;
    }

private:
    QHash<QString, QString> m_items;
};

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::unique_ptr<QQuickItem> create(QQmlEngine &engine, const QByteArray &qml, const QVariantMap &properties)
{
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/Tessivane/bench.qml")));
    auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties));
    if (!item)
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return std::unique_ptr<QQuickItem>(item);
}

QQuickItem *findItem(QQuickItem *root, const char *objectName)
{
    if (root->objectName() == QLatin1String(objectName))
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

int console()
{
    // As the app does before its first window.
    scenegraph::chooseSceneGraph();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    BotManager manager([] { return true; }, {}, std::make_shared<MemorySecrets>());
    const QString botId = QStringLiteral("benchbot");
    BotConsoleModel model(&manager, botId);

    // The console the dashboard shows for a bot, on its Console tab, following the
    // newest line.
    BotConsoleViewModel consoleModel(nullptr, nullptr, nullptr);
    consoleModel.setLines(&model);
    consoleModel.setRunning(true);
    QQmlEngine engine;
    prepareQmlEngine(engine);
    QQuickWindow window;
    window.resize(800, 600);
    auto view = create(engine, "import Tessivane\nBotConsoleView { width: 800; height: 600 }\n",
                       {{QStringLiteral("viewModel"), QVariant::fromValue(&consoleModel)}});
    if (!view)
        return 1;
    view->setParentItem(window.contentItem());
    window.show();

    QQuickItem *list = findItem(view.get(), "logList");
    if (!list)
        return 1;

    const BotManager::OutputSink sink = manager.outputSink(botId);
    // Lines posted as an engine posts them, `burst` to a turn of the event loop (the
    // window draws at most once a turn); returns the process's CPU µs from the first
    // line until the view rests on the newest, every frame drawn on the way and the
    // 0.15 s ease-out after the last line included.
    auto appendLines = [&](int from, int to, int burst) {
        const double start = processCpuSeconds();
        for (int i = from; i < to; i += burst) {
            for (int j = i; j < std::min(to, i + burst); ++j)
                sink(QStringLiteral("[bot] line %1 of the engine's output, as long as a usual line\n").arg(j));
            QCoreApplication::processEvents();
        }
        wait(300);
        return (processCpuSeconds() - start) * 1e6;
    };
    // A line that comes alone: its row, the ease-out and the frames it draws.
    constexpr int kAlone = 5;
    auto lineAlone = [&](int at) {
        double total = 0;
        for (int k = 0; k < kAlone; ++k)
            total += appendLines(at + k, at + k + 1, 1);
        return total / kAlone;
    };
    // A line of a stream costs what the stream costs beyond the one ease-out that
    // ends it, which a line alone costs too.
    auto perLine = [](double stream, double alone, int lines) { return (stream - alone) / double(lines - 1); };
    appendLines(0, 500, 1);
    const double alone1k = lineAlone(500);
    const double early = perLine(appendLines(505, 1505, 1), alone1k, 1000);
    const double earlyBurst = perLine(appendLines(1505, 2505, 100), alone1k, 1000);
    appendLines(2505, 98000, 100);
    const double alone100k = lineAlone(98000);
    const double lateBurst = perLine(appendLines(98005, 99000, 100), alone100k, 995);
    const double late = perLine(appendLines(99000, 100000, 1), alone100k, 1000);
    if (model.count() != 100000) {
        std::fprintf(stderr, "the console holds %d lines\n", model.count());
        return 1;
    }
    // The newest row ends at the bottom of the log.
    QQuickItem *newest = findItem(list, "logRow-100000");
    const qreal bottom = newest ? newest->mapToItem(list, QPointF(0, newest->height())).y() : -1;
    if (bottom < list->height() - 40 || bottom > list->height() + 1) {
        std::fprintf(stderr, "the console does not show its newest line (its bottom at %.0f)\n", bottom);
        return 1;
    }
    std::printf("us_per_line_1k=%.2f us_per_line_100k=%.2f burst_us_per_line_1k=%.2f burst_us_per_line_100k=%.2f "
                "alone_ms_1k=%.2f alone_ms_100k=%.2f\n",
                early, late, earlyBurst, lateBurst, alone1k / 1000, alone100k / 1000);
    return 0;
}

#ifdef TESSIVANE_BENCH_HAS_FAKES
int screen(int seconds)
{
    // As the app does before its first window.
    const scenegraph::Choice choice = scenegraph::chooseSceneGraph();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    bench::ThreadedBotApi api;
    qputenv(Settings::kTelegramApiUrl, api.baseUrl().toUtf8());

    BotManager manager([] { return true; }, {}, std::make_shared<MemorySecrets>());
    for (int i = 0; i < 20; ++i) {
        const QString token = QStringLiteral("%1:AAdashBenchTokenSecretPart_00000").arg(200000 + i);
        BotConfig config = bench::quietBotConfig(QStringLiteral("dashbot%1").arg(i, 2, 10, QLatin1Char('0')),
                                                 QStringLiteral("Bot %1").arg(i), home.path(), token);
        QCoro::waitFor(manager.addBot(config));
    }
    MockAnalyticsTracking analytics;
    DashboardViewModel model(&manager, analytics);

    QQmlEngine engine;
    prepareQmlEngine(engine);
    engine.addImageProvider(QLatin1String(BotAvatarProvider::kProviderId), new BotAvatarProvider(manager.avatarImages()));
    QQuickWindow window;
    window.resize(1080, 720);
    auto view = create(engine, "import Tessivane\nDashboardView {}\n",
                       {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
    if (!view)
        return 1;
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(1080, 720));
    quint64 frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; });
    window.show();
    wait(6000); // the entrance plays out

    // At rest: 20 stopped bots, nothing moving but the header's icon.
    const quint64 restStart = frames;
    const double restCpu = processCpuSeconds();
    QElapsedTimer restWall;
    restWall.start();
    wait(seconds * 1000);
    const double restElapsed = double(restWall.nsecsElapsed()) / 1e9;
    const double restCpuPercent = 100.0 * (processCpuSeconds() - restCpu) / restElapsed;
    const quint64 idleFrames = frames - restStart;
    const long restKiB = bench::residentKiB();

    // Three bots running: their cards pulse.
    for (int i = 0; i < 3; ++i)
        manager.startBot(manager.bots().at(i).id);
    wait(2000);
    const quint64 runStart = frames;
    const double cpu = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    wait(seconds * 1000);
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    const double fps = double(frames - runStart) / elapsed;
    const double cpuPercent = 100.0 * (processCpuSeconds() - cpu) / elapsed;
    manager.stopAllBots();
    wait(500);
    const char *renderer = choice == scenegraph::Choice::Software   ? "software"
                           : choice == scenegraph::Choice::Hardware ? "opengl"
                                                                    : "user";
    std::printf("renderer=%s idle_frames=%llu idle_fps=%.1f cpu_percent_idle=%.1f fps_running=%.1f "
                "cpu_percent_running=%.1f rest_rss_kib=%ld\n",
                renderer, static_cast<unsigned long long>(idleFrames), double(idleFrames) / restElapsed,
                restCpuPercent, fps, cpuPercent, restKiB);
    return 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("console");
    if (mode == "console")
        return console();
#ifdef TESSIVANE_BENCH_HAS_FAKES
    if (mode == "screen")
        return screen(argc > 2 ? std::max(1, atoi(argv[2])) : 5);
#endif
    std::fprintf(stderr, "usage: bench_Dashboard console | screen [seconds]\n");
    return 2;
}
