/*
 * Follows a bot's avatar from the Bot API to a QML image: getMe gives the user id,
 * getUserProfilePhotos the sizes, getFile the path and the download the bytes, which BotManager
 * caches on disk and offers as an image. Most tests script these replies on a fake server, await
 * fetchAvatar and look at the requests, the cache file, the images and the log. A step without a
 * usable result ends the chain, so the number of requests tells where it stopped. Well-formed
 * answers that lead to no photo end it silently; a body that is not JSON and a dead network are
 * logged.
 */
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotAvatarProvider.h"
#include "Tessivane/fleet/BotManager.h"

#include "support/FakeBotApiServer.h"
#include "support/ProbingFetcher.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kToken = QStringLiteral("123456:AAbb-cc_dd");
const QString kOtherToken = QStringLiteral("654321:ZZyy-xx_ww");

// Encodes in memory. JPG is lossy, so the test that compares a pixel's colour asks for PNG.
QByteArray imageBytes(const char *format, QColor colour, QSize size = QSize(8, 6))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

Json photoSize(const std::string &fileId, int side)
{
    return {{"file_id", fileId}, {"file_unique_id", "u" + fileId}, {"width", side}, {"height", side}};
}

BotConfig bot(const QString &token)
{
    BotConfig config;
    // The id names the bot's cache file and its entry in botAvatars, so each bot made here needs
    // its own.
    config.id = BotConfig::generateID();
    config.name = QStringLiteral("Avatar bot");
    config.token = token;
    config.projectDir = QStringLiteral("/home/me/project");
    return config;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file gives no bytes, which cannot equal the encoded pictures it is compared
    // with.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile creates no folders, and the cache folder does not exist yet in a new home.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Test tables carry these types through QVariant, hence the declarations, which must stand at
// global scope.
Q_DECLARE_METATYPE(tessivane::test::HostedFile)
Q_DECLARE_METATYPE(tessivane::URLFetchError::Kind)

class TestBotAvatars : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void emptyTokenSendsNothing();
    void fullChainCachesTheBytesAsDownloaded();
    void chainStopsSilently_data();
    void chainStopsSilently();
    void bodyThatIsNotJsonIsLogged();
    void hostileAnswersAreCutOff_data();
    void hostileAnswersAreCutOff();
    void unsafeFilePathsAreNotDownloaded_data();
    void unsafeFilePathsAreNotDownloaded();
    void allBotsFetchTogether();
    void networkDownAtStartShowsTheCache();
    void imageReachesQml();

private:
    void scriptChain(const std::string &fileId, const std::string &filePath, const QByteArray &photo);

    std::unique_ptr<ScopedHome> m_home;
    std::unique_ptr<FakeBotApiServer> m_server;
};

void TestBotAvatars::init()
{
    m_home = std::make_unique<ScopedHome>();
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    // Set once the server listens and has an address, and before a test builds its BotManager.
    // hostileAnswersAreCutOff points it at a host of its own; the next init sets it back.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
}

void TestBotAvatars::cleanup()
{
    m_server.reset();
    m_home.reset();
}

// Scripts a chain that succeeds from end to end. Tests about a failure call it first and then
// replace the one reply they are about, so the other steps cannot be the reason for stopping.
void TestBotAvatars::scriptChain(const std::string &fileId, const std::string &filePath, const QByteArray &photo)
{
    m_server->setDefaultReply("getMe", FakeReply::ok({{"id", 4242}, {"is_bot", true}, {"first_name", "Bot"}}));
    // One photo in three sizes, with fileId on the largest, 640. The file_id seen by getFile shows
    // which size was picked.
    m_server->setDefaultReply(
        "getUserProfilePhotos",
        FakeReply::ok({{"total_count", 1},
                       {"photos", Json::array({Json::array({photoSize("small", 160), photoSize("mid", 320),
                                                            photoSize(fileId, 640)})})}}));
    m_server->setDefaultReply("getFile", FakeReply::ok({{"file_id", fileId}, {"file_unique_id", "u"},
                                                        {"file_path", filePath}}));
    m_server->setFile(QString::fromStdString(filePath), photo);
}

void TestBotAvatars::emptyTokenSendsNothing()
{
    BotManager manager([] { return true; });
    // The fetch has to end before its first request, since the token is part of a Bot API address.
    await(manager.fetchAvatar(bot(QString())));
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(manager.botAvatars().isEmpty());
}

void TestBotAvatars::fullChainCachesTheBytesAsDownloaded()
{
    // A PNG, an id with characters that mean something in a query.
    const QByteArray png = imageBytes("PNG", Qt::red);
    // The id comes back whole only if the client percent-encodes it: a bare & would cut the value
    // off at "AgAD+x", and a bare + would be read as a space. The path says .jpg while the bytes
    // are PNG, so the format has to be found from the content.
    scriptChain("AgAD+x&y=1/2", "photos/file_7.jpg", png);
    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    const BotConfig config = bot(kToken);
    await(manager.fetchAvatar(config));

    const auto &requests = m_server->requests();
    // Three methods and the download.
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[0].apiMethod, QStringLiteral("getMe"));
    QCOMPARE(requests[1].apiMethod, QStringLiteral("getUserProfilePhotos"));
    // Query parameters arrive as text, so the numbers are compared as strings.
    QCOMPARE(requests[1].params["user_id"].get<std::string>(), std::string("4242"));
    QCOMPARE(requests[1].params["limit"].get<std::string>(), std::string("1"));
    QCOMPARE(requests[2].apiMethod, QStringLiteral("getFile"));
    QCOMPARE(requests[2].params["file_id"].get<std::string>(), std::string("AgAD+x&y=1/2"));
    QCOMPARE(requests[3].filePath, QStringLiteral("photos/file_7.jpg"));
    for (const auto &request : requests) {
        QCOMPARE(request.httpMethod, QByteArray("GET"));
        QCOMPARE(request.token, kToken);
    }

    // Byte for byte: the picture is stored as it came, not encoded again.
    QCOMPARE(readFile(Paths::avatarFile(config.id)), png);
    QVERIFY(manager.botAvatars().contains(config.id));
    QCOMPARE(manager.botAvatars().value(config.id).pixelColor(0, 0), QColor(Qt::red));
    // QML caches images by url, so a picture that changes needs a url that changes. The first
    // fetch gives revision 1.
    QCOMPARE(manager.property("botAvatars").toMap().value(config.id).toString(),
             "image://botavatars/" + config.id + "?rev=1");
    QVERIFY(logged.isEmpty());
}

void TestBotAvatars::chainStopsSilently_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("body");
    // Counts up to and including the request answered with body: 1 for getMe, 2 for
    // getUserProfilePhotos, 3 for getFile.
    QTest::addColumn<int>("requestsSent");
    QTest::newRow("revoked token") << "getMe" << QByteArray(R"({"ok":false,"error_code":401,"description":"Unauthorized"})") << 1;
    // A fraction must stop the chain and not be cut down to user 1.
    QTest::newRow("id not whole") << "getMe" << QByteArray(R"({"ok":true,"result":{"id":1.5}})") << 1;
    QTest::newRow("no photos") << "getUserProfilePhotos" << QByteArray(R"({"ok":true,"result":{"total_count":0,"photos":[]}})") << 2;
    // A photo is a list of sizes; this one is empty, so there is no largest size to take.
    QTest::newRow("photo without sizes") << "getUserProfilePhotos" << QByteArray(R"({"ok":true,"result":{"photos":[[]]}})") << 2;
    QTest::newRow("file id not text") << "getUserProfilePhotos" << QByteArray(R"({"ok":true,"result":{"photos":[[{"file_id":7}]]}})") << 2;
    QTest::newRow("no file path") << "getFile" << QByteArray(R"({"ok":true,"result":{"file_id":"x"}})") << 3;
}

void TestBotAvatars::chainStopsSilently()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, body);
    QFETCH(int, requestsSent);
    scriptChain("big", "photos/a.jpg", imageBytes("JPG", Qt::blue));
    // Comes after scriptChain to take the place of its reply. The status is 200 even for the
    // revoked token, so only the "ok" field in the body tells of the refusal.
    m_server->setDefaultReply(method, FakeReply::raw(200, body));
    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    const BotConfig config = bot(kToken);
    await(manager.fetchAvatar(config));
    QCOMPARE(m_server->requests().size(), requestsSent);
    QVERIFY(manager.botAvatars().isEmpty());
    QVERIFY(!QFileInfo::exists(Paths::avatarFile(config.id)));
    QVERIFY(logged.isEmpty());
}

void TestBotAvatars::hostileAnswersAreCutOff_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<HostedFile>("answer");
    QTest::addColumn<int>("fileSize"); // what getFile says the picture holds
    QTest::addColumn<URLFetchError::Kind>("kind");
    // Each hostile answer is tried at both ends of the chain, on the first API call and on the
    // download.
    for (const HostileAnswer &hostile : hostileAnswers()) {
        QTest::newRow(qPrintable(QStringLiteral("getMe, ") + QLatin1String(hostile.name)))
            << "getMe" << hostile.file << 1024 * 1024 << hostile.kind;
        QTest::newRow(qPrintable(QStringLiteral("photo, ") + QLatin1String(hostile.name)))
            << "photo" << hostile.file << 1024 * 1024 << hostile.kind;
    }
    // A BMP is not compressed: 64 * 64 pixels at 3 bytes each make 12288 bytes, far more than the
    // 100 that getFile announces.
    QTest::newRow("photo longer than getFile said")
        << "photo" << HostedFile::bytes(imageBytes("BMP", Qt::red, QSize(64, 64))) << 100
        << URLFetchError::Kind::TooLarge;
}

void TestBotAvatars::hostileAnswersAreCutOff()
{
    QFETCH(QString, step);
    QFETCH(HostedFile, answer);
    QFETCH(int, fileSize);
    QFETCH(URLFetchError::Kind, kind);
    FakeModelHost host;
    QVERIFY(host.listen());
    // Replaces the address set by init, so the server made there gets no requests in this test.
    qputenv("TELEGRAM_API_URL", host.baseUrl().toUtf8());
    const QString methods = QStringLiteral("/bot") + kToken + u'/';
    // Wraps a result in the envelope of a successful Bot API answer, for the steps that are to go
    // well.
    const auto ok = [](const Json &result) {
        return HostedFile::bytes(QByteArray::fromStdString(Json{{"ok", true}, {"result", result}}.dump()));
    };
    // In the "photo" rows getMe answers well, so that the chain gets as far as the download. In
    // the "getMe" rows it stops here and the paths below are not asked for.
    host.serve(methods + QStringLiteral("getMe"), step == u"getMe" ? answer : ok({{"id", 4242}, {"is_bot", true}}));
    host.serve(methods + QStringLiteral("getUserProfilePhotos"),
               ok({{"total_count", 1}, {"photos", Json::array({Json::array({photoSize("p", 640)})})}}));
    host.serve(methods + QStringLiteral("getFile"),
               ok({{"file_id", "p"}, {"file_unique_id", "u"}, {"file_path", "photos/a.png"}, {"file_size", fileSize}}));
    host.serve(QStringLiteral("/file/bot") + kToken + QStringLiteral("/photos/a.png"), answer);
    auto fetcher = std::make_shared<ProbingFetcher>();
    BotManager manager([] { return true; }, fetcher);
    const BotConfig config = bot(kToken);
    // Kept as a task and not awaited yet, so that the fetcher can be watched meanwhile. The wait
    // ends when one of its fetches has recorded an error; awaiting afterwards shows that the
    // manager finishes on its own once a fetch is cut off.
    QCoro::Task<> fetching = manager.fetchAvatar(config);
    QVERIFY(runUntil([&] { return std::any_of(fetcher->errors.begin(), fetcher->errors.end(),
                                               [](const auto &error) { return error.has_value(); }); }));
    await(std::move(fetching));
    QCOMPARE(fetcher->errors.last()->kind, kind);
    // One entry for each fetch: 1 if getMe itself was cut off, 4 if three good answers came before
    // the picture.
    QCOMPARE(fetcher->errors.size(), step == u"getMe" ? 1 : 4);
    QVERIFY(manager.botAvatars().isEmpty());
    QVERIFY(!QFileInfo::exists(Paths::avatarFile(config.id)));
}

void TestBotAvatars::bodyThatIsNotJsonIsLogged()
{
    // An HTML page with status 502 is what a gateway in front of the API may send. Unlike an API
    // error it cannot be parsed, and that is what makes it worth a log line.
    m_server->setDefaultReply("getMe", FakeReply::raw(502, "<html><body>Bad Gateway</body></html>", "text/html"));
    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    const BotConfig config = bot(kToken);
    await(manager.fetchAvatar(config));
    QCOMPARE(logged.count(), 1);
    const QString line = logged.first().first().toString();
    QVERIFY2(line.startsWith("[bot-manager] [avatar] fetch failed bot=" + config.id + " err="), qPrintable(line));
    // The text measured here lacks the id, so with the id's length added it is as long as a line
    // with an empty reason. A longer line has one.
    QVERIFY(line.size() > QStringLiteral("[bot-manager] [avatar] fetch failed bot= err=").size() + config.id.size());
    // The chain ends at the bad body, and getMe is not tried again.
    QCOMPARE(m_server->requests().size(), 1);
}

void TestBotAvatars::unsafeFilePathsAreNotDownloaded_data()
{
    QTest::addColumn<QString>("path");
    // Resolved below the bot's file folder, the first ".." cancels "photos" and the second leaves
    // the folder itself.
    QTest::newRow("parent folder") << "photos/../../secret";
    QTest::newRow("double slash") << "photos//x.jpg";
    QTest::newRow("not ASCII") << "фото/x.jpg";
    QTest::newRow("absolute") << "/etc/passwd";
}

void TestBotAvatars::unsafeFilePathsAreNotDownloaded()
{
    QFETCH(QString, path);
    // The picture is hosted under that path too, so a missing image alone would prove little; the
    // count of requests shows that no download was tried.
    scriptChain("big", path.toStdString(), imageBytes("PNG", Qt::green));
    BotManager manager([] { return true; });
    const BotConfig config = bot(kToken);
    await(manager.fetchAvatar(config));
    // getMe, getUserProfilePhotos and getFile, but no fourth request for the file.
    QCOMPARE(m_server->requests().size(), 3);
    QVERIFY(manager.botAvatars().isEmpty());
}

void TestBotAvatars::allBotsFetchTogether()
{
    scriptChain("big", "photos/b.jpg", imageBytes("JPG", Qt::white));
    // A photo that is not an image leaves that bot without one, and no file.
    m_server->setFile("photos/b.jpg", "not an image");
    // Tells the bots apart by token: kToken is sent to b.jpg, which is no image, and kOtherToken
    // to c.jpg, which is one.
    m_server->setHandler("getFile", [](const RecordedRequest &request) {
        const bool second = request.token == kOtherToken;
        return FakeReply::ok({{"file_id", "big"}, {"file_path", second ? "photos/c.jpg" : "photos/b.jpg"}});
    });
    m_server->setFile("photos/c.jpg", imageBytes("JPG", Qt::white));
    // Holds the first getMe answer back for 50 ms, time enough for the other bot's getMe to be
    // sent before it.
    m_server->setDefaultReply("getMe", FakeReply::ok({{"id", 1}}).after(std::chrono::milliseconds(50)));

    BotManager manager([] { return true; });
    const BotConfig first = bot(kToken);
    const BotConfig second = bot(kOtherToken);
    ManualClock clock;
    {
        ScopedClockOverride override(clock);
        QDir().mkpath(Paths::tessivaneDir());
        await(manager.addBot(first)); // its own fetch runs in the background
    }
    // The background fetch goes through all four requests, although its picture cannot be decoded.
    // Waiting for them keeps them out of the counts taken after clearRequests.
    QTRY_COMPARE(m_server->requests().size(), 4);
    m_server->clearRequests();

    // Both chains are in flight before either answer arrives.
    const BotConfig again = manager.bots().first();
    // A QCoro task starts running when it is called, so both chains are under way once the vector
    // is filled, and the loop only collects them. The lambda has a name because its coroutine
    // reads the captures from the lambda object, which must outlive it.
    auto all = [&]() -> QCoro::Task<> {
        std::vector<QCoro::Task<>> fetches;
        fetches.push_back(manager.fetchAvatar(again));
        fetches.push_back(manager.fetchAvatar(second));
        for (auto &fetch : fetches)
            co_await std::move(fetch);
    };
    await(all());
    QCOMPARE(m_server->requests("getMe").size(), 2);
    // Run one after the other, the second request would be the first bot's getUserProfilePhotos.
    QCOMPARE(m_server->requests()[0].apiMethod, QStringLiteral("getMe"));
    QCOMPARE(m_server->requests()[1].apiMethod, QStringLiteral("getMe"));
    // The failure of one bot must not take the other's picture with it.
    QVERIFY(!manager.botAvatars().contains(first.id));
    QVERIFY(!QFileInfo::exists(Paths::avatarFile(first.id)));
    QVERIFY(manager.botAvatars().contains(second.id));
    // The secret store lies outside the test's home, so its entries do not vanish with it.
    await(RealBotSecretStore().deleteSecrets(first.id));
}

void TestBotAvatars::networkDownAtStartShowsTheCache()
{
    // The Secret Service is reached over the session bus; without one the tokens below could not
    // be saved.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs the Secret Service");
    const BotConfig a = bot(kToken);
    const BotConfig b = bot(kOtherToken);
    RealBotSecretStore secrets;
    QVERIFY(await(secrets.saveToken(a.id, a.token)));
    QVERIFY(await(secrets.saveToken(b.id, b.token)));
    QDir().mkpath(Paths::tessivaneDir());
    Json store = Json::array();
    for (const BotConfig &config : {a, b})
        store.push_back(config.toJson());
    writeFile(Paths::botsFile(), QByteArray::fromStdString(store.dump()));
    const QByteArray cached = imageBytes("PNG", Qt::yellow);
    // Only the first bot has a cached picture. The second has none, and the other file belongs to
    // an id that is not in the bots file.
    writeFile(Paths::avatarFile(a.id), cached);
    writeFile(Paths::avatarFile("gonebot123"), cached);
    m_server->close(); // nothing listens any more

    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    ManualClock clock;
    {
        ScopedClockOverride override(clock);
        auto load = manager.loadBots();
        // One sleeper means the load is waiting out its minimum time on the manual clock.
        // Advancing before that would leave it asleep for good, as nothing else moves this clock.
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        QVERIFY(manager.botAvatars().isEmpty());
        clock.advance(BotManager::kSplashMinimum);
        await(std::move(load));
    }
    // Just the first bot: no picture is invented for the second, and a cache file without a bot is
    // not offered.
    QCOMPARE(manager.botAvatars().keys(), QList<QString>{a.id});
    // One failed fetch for each bot. The fetches may still be under way when the load is done,
    // hence the wait.
    QTRY_COMPARE(logged.count(), 2);
    for (const auto &line : logged)
        QVERIFY(line.first().toString().startsWith("[bot-manager] [avatar] fetch failed bot="));
    // A Bot API address contains the token and an error text can quote the address, so the log
    // must not show the token's secret part.
    QVERIFY(!logged.first().first().toString().contains("AAbb"));
    // A failed fetch must leave the cached picture as it was, or the next start without network
    // would have nothing to show.
    QCOMPARE(readFile(Paths::avatarFile(a.id)), cached);
    QVERIFY(QFileInfo::exists(Paths::avatarFile("gonebot123")));
    await(secrets.deleteSecrets(a.id));
    await(secrets.deleteSecrets(b.id));
}

void TestBotAvatars::imageReachesQml()
{
    // Differs from the default 8x6, so the size found at the end can only come from this picture.
    scriptChain("big", "photos/q.png", imageBytes("PNG", Qt::magenta, QSize(12, 10)));
    BotManager manager([] { return true; });
    const BotConfig config = bot(kToken);
    await(manager.fetchAvatar(config));
    const QString source = manager.property("botAvatars").toMap().value(config.id).toString();
    QVERIFY(!source.isEmpty());

    QQmlEngine engine;
    // The engine takes ownership of the provider, hence no delete. The manager is declared earlier
    // and so outlives the engine.
    engine.addImageProvider(BotAvatarProvider::kProviderId, new BotAvatarProvider(manager.avatarImages()));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nImage { property url avatar; source: avatar }", QUrl());
    // The url is given at creation, so the Image never sees an empty source. The caller owns the
    // object, and as it is declared after the engine and the component it is deleted before them.
    std::unique_ptr<QObject> image(component.createWithInitialProperties({{"avatar", source}}));
    QVERIFY2(image, qPrintable(component.errorString()));
    QTRY_COMPARE(image->property("status").toInt(), 1); // Image.Ready
    // Read back from the loaded picture: it has reached QML unscaled.
    QCOMPARE(image->property("sourceSize").toSize(), QSize(12, 10));
}

// Not the guiless variant, because a QML Image needs a GUI application.
QTEST_MAIN(TestBotAvatars)
#include "tst_BotAvatars.moc"
