// bots.json as found on disk, read by the bot manager at start-up. A store that
// does not decode is moved aside whole and nothing loads; one that does gives
// only bots with usable ids, and whatever the load leaves on disk loads again
// without complaint. Each record that decodes writes a fixed point.

#include "FuzzSupport.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace tessivane;

namespace {

// The Secret Service, in memory: every bot has a token.
class MemorySecretStore final : public BotSecretStoring {
public:
    QCoro::Task<bool> saveToken(QString, QString) override { co_return true; }
    QCoro::Task<bool> saveOpenAIKey(QString, QString) override { co_return true; }
    QCoro::Task<std::optional<QString>> loadToken(QString) override
    {
        co_return QStringLiteral("123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef012");
    }
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString) override { co_return std::nullopt; }
    QCoro::Task<> deleteSecrets(QString) override { co_return; }
};

// No network: every avatar fetch fails at once.
class OfflineFetcher final : public URLFetching {
public:
    QCoro::Task<URLFetchOutcome> data(QUrl, std::stop_token) override
    {
        co_return std::unexpected(URLFetchError{URLFetchError::Kind::Transport, QNetworkReply::HostNotFoundError,
                                                QStringLiteral("offline")});
    }
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token) override
    {
        return data(request.url, token);
    }
};

struct Loaded {
    QList<BotConfig> bots;
    std::optional<QString> initError;
};

Loaded load()
{
    ManualClock clock;
    ScopedClockOverride override(clock);
    BotManager manager([] { return true; }, std::make_shared<OfflineFetcher>(), std::make_shared<MemorySecretStore>());
    auto task = manager.loadBots();
    clock.advance(BotManager::kSplashMinimum);
    QCoro::waitFor(std::move(task));
    FUZZ_CHECK(!manager.isLoading());
    QCoreApplication::processEvents();
    return {manager.bots(), manager.initError()};
}

void checkRecordRoundTrip(const Json &element)
{
    const auto config = BotConfig::fromJson(element);
    if (!config)
        return;
    const Json written = config->toJson();
    const auto again = BotConfig::fromJson(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->toJson() == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = [] {
        // The manager reports on standard output; libFuzzer reports on standard error.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    fuzz::ensureApplication();
    fuzz::privateHome();
    QDir(Paths::tessivaneDir()).removeRecursively();
    QDir().mkpath(Paths::tessivaneDir());
    const QByteArray bytes = fuzz::bytes(data, size);
    {
        QFile file(Paths::botsFile());
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }

    const auto parsed = JsonRead::parse(bytes);
    if (parsed && parsed->is_array()) {
        for (const Json &element : *parsed)
            checkRecordRoundTrip(element);
    }

    const Loaded first = load();
    for (const BotConfig &bot : first.bots)
        FUZZ_CHECK(isUsableBotId(bot.id));
    if (first.initError) {
        FUZZ_CHECK(first.bots.isEmpty());
        // Moved aside whole, never rewritten.
        FUZZ_CHECK(!QFile::exists(Paths::botsFile()));
        const QStringList kept = QDir(Paths::tessivaneDir()).entryList({"bots.json.corrupt-*"}, QDir::Files);
        FUZZ_CHECK(kept.size() == 1);
        QFile file(Paths::tessivaneDir() + u'/' + kept.first());
        FUZZ_CHECK(file.open(QIODevice::ReadOnly) && file.readAll() == bytes);
        return 0;
    }

    // What the first load left behind reads again, with the same bots.
    const Loaded second = load();
    FUZZ_CHECK(!second.initError);
    FUZZ_CHECK(second.bots.size() == first.bots.size());
    for (qsizetype i = 0; i < first.bots.size(); ++i)
        FUZZ_CHECK(second.bots[i].id == first.bots[i].id);
    return 0;
}
