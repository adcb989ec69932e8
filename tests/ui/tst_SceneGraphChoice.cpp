// The scene graph the app picks: the software one when OpenGL would be a software
// rasteriser (or is missing), unless the user named a backend.
#include "Tessivane/ui/SceneGraphChoice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QTemporaryDir>
#include <QSGRendererInterface>
#include <QTest>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace tessivane;

namespace {

// Sets or clears environment variables for one scope, restoring them after.
class ScopedEnvironment {
public:
    void set(const char *name, const QByteArray &value)
    {
        // The old value has to be noted before it is overwritten.
        remember(name);
        qputenv(name, value);
    }
    void unset(const char *name)
    {
        remember(name);
        qunsetenv(name);
    }
    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

private:
    void remember(const char *name)
    {
        // nullopt stands for a variable that was not set, which differs from one set to an empty
        // value. The name is copied into a QByteArray, so the entry does not depend on the
        // caller's pointer.
        m_saved.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

} // namespace

// The tests share one process, and with it the environment and Qt Quick's chosen backend. Qt Test
// runs the slots in the order they are declared, so that order matters here.
class TestSceneGraphChoice : public QObject {
    Q_OBJECT

private slots:
    // First: Qt reads the frame spacing once, when a window first asks to draw.
    void softwareFramesArePacedToTheScreen();
    void frameSpacing_data();
    void frameSpacing();
    void softwareRenderers_data();
    void softwareRenderers();
    void theUsersChoiceStands_data();
    void theUsersChoiceStands();
    void mesaInSoftwareGetsTheSoftwareSceneGraph();
    void gpuDevices_data();
    void gpuDevices();
    void noGpuGetsTheSoftwareSceneGraph();
};

// A window of the software scene graph whose content changes on every turn of the
// event loop draws once a refresh of the screen, not every 5 ms.
void TestSceneGraphChoice::softwareFramesArePacedToTheScreen()
{
    ScopedEnvironment environment;
    environment.unset(scenegraph::kBackendVariable);
    environment.unset(scenegraph::kRhiBackendVariable);
    // Besides clearing it, this notes the old value of a variable that chooseSceneGraph() is about
    // to write.
    environment.unset(scenegraph::kUpdateIdleVariable);
    // An empty folder in place of the device folder: no GPU is found, whatever the machine has.
    QTemporaryDir devices;
    QCOMPARE(scenegraph::chooseSceneGraph(devices.path()), scenegraph::Choice::Software);
    const int spacing = qEnvironmentVariableIntValue(scenegraph::kUpdateIdleVariable);
    // Zero would make the division further down fail; 17 ms is one refresh at 60 Hz, rounded up.
    QVERIFY2(spacing >= 1 && spacing <= 17, qPrintable(QString::number(spacing)));

    QQuickWindow window;
    window.resize(200, 200);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nRectangle { width: 200; height: 200 }\n", QUrl());
    // Owned here, since setParentItem() sets just the visual parent. Declared after the window and
    // the engine, it is destroyed before both.
    std::unique_ptr<QQuickItem> box(qobject_cast<QQuickItem *>(component.create()));
    QVERIFY2(box, qPrintable(component.errorString()));
    box->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(window.rendererInterface());
    // Checks what the window really draws with, not just what was chosen.
    QCOMPARE(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);

    int frames = 0;
    connect(&window, &QQuickWindow::afterRendering, this, [&frames] { ++frames; });
    QTimer change;
    int turn = 0;
    // A new hue on each turn, so there is always something to redraw.
    connect(&change, &QTimer::timeout, this, [&] { box->setProperty("color", QColor::fromHsv(++turn % 360, 200, 200)); });
    // An interval of 0 fires on each pass of the event loop, far more often than the screen
    // refreshes.
    change.start(0);
    QElapsedTimer clock;
    clock.start();
    // However slowly the machine draws, twenty frames come; paced, not sooner
    // than a refresh each (unpaced, a frame came every 5 ms).
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 20, 60000);
    const qint64 elapsed = clock.elapsed();
    change.stop();
    // With a spacing of 16 ms, 20 frames need at least 272 ms (272 / 16 + 3 = 20). At one frame
    // every 5 ms they would take about 100 ms, where 100 / 16 + 3 allows 9. The 3 leaves room for
    // frames at the edges of the measured time.
    QVERIFY2(frames <= elapsed / spacing + 3,
             qPrintable(QStringLiteral("%1 frames in %2 ms, %3 changes").arg(frames).arg(elapsed).arg(turn)));
}

void TestSceneGraphChoice::frameSpacing_data()
{
    QTest::addColumn<qreal>("refreshRate");
    QTest::addColumn<std::optional<QByteArray>>("userValue");
    QTest::addColumn<QByteArray>("spacing");
    // Whole milliseconds per refresh, rounded down: 1000 / 60 = 16.7 gives 16, and 1000 / 144 =
    // 6.9 gives 6.
    QTest::newRow("60 Hz") << 60.0 << std::optional<QByteArray>() << QByteArray("16");
    QTest::newRow("144 Hz") << 144.0 << std::optional<QByteArray>() << QByteArray("6");
    // A rate of 0 is treated like 60 Hz, so nothing is divided by zero.
    QTest::newRow("unknown") << 0.0 << std::optional<QByteArray>() << QByteArray("16");
    // 1000 / 5000 is 0.2, which would round down to 0; the spacing stays at 1 ms or more.
    QTest::newRow("absurdly fast") << 5000.0 << std::optional<QByteArray>() << QByteArray("1");
    QTest::newRow("the user's spacing stands") << 60.0 << std::optional<QByteArray>("3") << QByteArray("3");
}

void TestSceneGraphChoice::frameSpacing()
{
    QFETCH(qreal, refreshRate);
    QFETCH(std::optional<QByteArray>, userValue);
    QFETCH(QByteArray, spacing);
    ScopedEnvironment environment;
    if (userValue)
        environment.set(scenegraph::kUpdateIdleVariable, *userValue);
    else
        environment.unset(scenegraph::kUpdateIdleVariable);
    // The result is left in the environment variable, where Qt looks for it, so that is where the
    // test reads it.
    scenegraph::paceSoftwareFrames(refreshRate);
    QCOMPARE(qgetenv(scenegraph::kUpdateIdleVariable), spacing);
}

void TestSceneGraphChoice::softwareRenderers_data()
{
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<bool>("software");
    QTest::newRow("llvmpipe") << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
    QTest::newRow("softpipe") << "softpipe" << true;
    QTest::newRow("swrast") << "Mesa DRI swrast" << true;
    QTest::newRow("software rasterizer") << "Software Rasterizer" << true;
    // An empty name means no OpenGL answered, and counts as software.
    QTest::newRow("no OpenGL") << "" << true;
    QTest::newRow("Intel") << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
    // Hardware, though its name mentions LLVM as llvmpipe's does: a match on "LLVM" alone would
    // take this card for a rasteriser.
    QTest::newRow("AMD") << "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)" << false;
    QTest::newRow("NVIDIA") << "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2" << false;
    // A virtual GPU that passes the drawing on to the host's card, so not software.
    QTest::newRow("virgl") << "virgl (AMD Radeon RX 6600)" << false;
}

void TestSceneGraphChoice::softwareRenderers()
{
    QFETCH(QString, renderer);
    QFETCH(bool, software);
    QCOMPARE(scenegraph::isSoftwareRenderer(renderer), software);
}

void TestSceneGraphChoice::theUsersChoiceStands_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("paced");
    QTest::newRow("QT_QUICK_BACKEND") << QByteArray(scenegraph::kBackendVariable) << QByteArray("rhi") << false;
    QTest::newRow("QSG_RHI_BACKEND") << QByteArray(scenegraph::kRhiBackendVariable) << QByteArray("opengl") << false;
    // Still the user's choice, but one drawn in software, so its frames are spaced as well.
    QTest::newRow("software, named") << QByteArray(scenegraph::kBackendVariable) << QByteArray("software") << true;
}

// A backend the user named is kept, even on a software rasteriser.
void TestSceneGraphChoice::theUsersChoiceStands()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(bool, paced);
    ScopedEnvironment environment;
    environment.unset(scenegraph::kBackendVariable);
    environment.unset(scenegraph::kRhiBackendVariable);
    environment.unset(scenegraph::kUpdateIdleVariable);
    // Without a named backend this would lead to the software scene graph, as the next test shows,
    // so keeping the user's choice is a real decision here.
    environment.set("LIBGL_ALWAYS_SOFTWARE", "1");
    // Comes after the unset calls, which would otherwise wipe the row's own variable.
    environment.set(variable.constData(), value);
    // The backend belongs to the whole process and an earlier test may have set it, so the check
    // is for no change rather than for a fixed name.
    const QString before = QQuickWindow::sceneGraphBackend();
    QCOMPARE(scenegraph::chooseSceneGraph(), scenegraph::Choice::UserChoice);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), before);
    // Drawn in software, the frames are spaced all the same.
    QCOMPARE(qEnvironmentVariableIsSet(scenegraph::kUpdateIdleVariable), paced);
}

// Mesa told to draw in software: the software scene graph, and windows made after use it.
void TestSceneGraphChoice::mesaInSoftwareGetsTheSoftwareSceneGraph()
{
    ScopedEnvironment environment;
    environment.unset(scenegraph::kBackendVariable);
    environment.unset(scenegraph::kRhiBackendVariable);
    // Leads to software even on a machine with a working GPU.
    environment.set("LIBGL_ALWAYS_SOFTWARE", "1");
    QCOMPARE(scenegraph::chooseSceneGraph(), scenegraph::Choice::Software);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
    QQuickWindow window;
    window.resize(64, 64);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(window.rendererInterface());
    // The name above is the setting; this is what a window made afterwards really got.
    QCOMPARE(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
}

void TestSceneGraphChoice::gpuDevices_data()
{
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<bool>("gpu");
    QTest::newRow("none") << QStringList{"null", "tty"} << false;
    // The trailing slash asks for the folder alone, with no node inside.
    QTest::newRow("empty dri folder") << QStringList{"dri/"} << false;
    QTest::newRow("render node") << QStringList{"dri/renderD128"} << true;
    // A card without a render node is enough.
    QTest::newRow("card only") << QStringList{"dri/card0"} << true;
    QTest::newRow("NVIDIA") << QStringList{"nvidiactl", "nvidia0"} << true;
}

void TestSceneGraphChoice::gpuDevices()
{
    QFETCH(QStringList, nodes);
    QFETCH(bool, gpu);
    QTemporaryDir devices;
    for (const QString &node : nodes) {
        // Makes the folder that holds the node: "dri/renderD128" and "dri/" both give "dri", and
        // "null" gives the temporary folder itself.
        QVERIFY(QDir(devices.path()).mkpath(QFileInfo(devices.filePath(node)).path()));
        if (!node.endsWith(u'/')) {
            // Empty ordinary files will do, as the rows with a GPU expect them to be found: the
            // node's name counts, not its kind.
            QFile file(devices.filePath(node));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    QCOMPARE(scenegraph::hasGpuDevice(devices.path()), gpu);
}

// No GPU: no OpenGL context is made to ask, the software scene graph is taken.
void TestSceneGraphChoice::noGpuGetsTheSoftwareSceneGraph()
{
    ScopedEnvironment environment;
    environment.unset(scenegraph::kBackendVariable);
    environment.unset(scenegraph::kRhiBackendVariable);
    // Leaves the empty device folder, not this variable, to decide the outcome.
    environment.unset("LIBGL_ALWAYS_SOFTWARE");
    QTemporaryDir devices;
    QCOMPARE(scenegraph::chooseSceneGraph(devices.path()), scenegraph::Choice::Software);
    QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
}

// Some of these tests show windows, so they need a GUI application.
QTEST_MAIN(TestSceneGraphChoice)
#include "tst_SceneGraphChoice.moc"
