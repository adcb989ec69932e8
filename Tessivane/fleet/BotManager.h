#pragma once

#include "Tessivane/agent/BotStartError.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/fleet/BotAvatarProvider.h"
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/bot/BotSecretStore.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/mcp/SkillScanner.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tessivane {



// The single owner of the configured bots and of the state the screens observe.
// Lives on the main thread; every operation runs there.
class BotManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the one BotManager")
    // Bots without their secrets: id, name, description, shortDescription, projectDir,
    // model, mode, whisperMethod, whisperModelSize, voiceReplyEnabled, permissionMode, createdAt.
    Q_PROPERTY(QVariantList bots READ botsForView NOTIFY botsChanged)
    Q_PROPERTY(QStringList runningBots READ runningBotsForView NOTIFY runningBotsChanged)
    // Bot id -> list of console lines.
    Q_PROPERTY(QVariantMap botOutputs READ botOutputsForView NOTIFY botOutputsChanged)
    // Bot id -> the description of its last failed start.
    Q_PROPERTY(QVariantMap botStartErrors READ botStartErrorsForView NOTIFY botStartErrorsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // Bot id -> image address served by BotAvatarProvider.
    Q_PROPERTY(QVariantMap botAvatars READ botAvatarsForView NOTIFY botAvatarsChanged)
    // Bot id -> list of skills (maps with the Skill fields).
    Q_PROPERTY(QVariantMap botSkills READ botSkillsForView NOTIFY botSkillsChanged)
    Q_PROPERTY(QStringList isScanning READ isScanningForView NOTIFY isScanningChanged)
    Q_PROPERTY(QStringList startingBots READ startingBotsForView NOTIFY startingBotsChanged)
    // Empty when there is none.
    Q_PROPERTY(QString initError READ initErrorForView NOTIFY initErrorChanged)

public:
    using RuntimeAvailableProvider = std::function<bool()>;
    using OutputSink = std::function<void(QString line)>;

    static constexpr std::chrono::milliseconds kSplashMinimum{1500};

    // Creates ~/.tessivane and its avatars folder; does not read the store. Without a
    // fetcher or secret store, the production ones are made.
    explicit BotManager(RuntimeAvailableProvider runtimeAvailableProvider,
                        std::shared_ptr<URLFetching> urlSession = {},
                        std::shared_ptr<BotSecretStoring> secretStore = {}, QObject *parent = nullptr);
    ~BotManager() override;

    // Published state, for C++ callers.
    const QList<BotConfig> &bots() const { return m_bots; }
    const QSet<QString> &runningBots() const { return m_runningBots; }
    const QHash<QString, QStringList> &botOutputs() const { return m_botOutputs; }
    const std::map<QString, BotStartError> &botStartErrors() const { return m_botStartErrors; }
    bool isLoading() const { return m_isLoading; }
    const QHash<QString, QImage> &botAvatars() const { return m_botAvatars; }
    const QHash<QString, QList<Skill>> &botSkills() const { return m_botSkills; }
    const QSet<QString> &isScanning() const { return m_isScanning; }
    const QSet<QString> &startingBots() const { return m_startingBots; }
    const std::optional<QString> &initError() const { return m_initError; }

    QString tessiVaneHome() const { return m_home; }
    QString storePath() const { return m_storePath; }
    QString avatarsDir() const { return m_avatarsDir; }
    std::shared_ptr<URLFetching> urlSession() const { return m_urlSession; }
    std::shared_ptr<BotSecretStoring> secretStore() const { return m_secretStore; }
    const SkillScanner &skillScanner() const { return m_skillScanner; }
    // The image address of the bot's photo (BotAvatarProvider), empty without one.
    QString avatarSource(const QString &botId) const;
    // For the QML engine: engine.addImageProvider(BotAvatarProvider::kProviderId,
    //                                              new BotAvatarProvider(manager.avatarImages()));
    std::shared_ptr<const BotAvatarImages> avatarImages() const { return m_avatarImages; }

    // The bot store. loadBots runs once, at start-up, and holds the splash for at
    // least kSplashMinimum on the clock in force.
    QCoro::Task<> loadBots(std::stop_token token = {});
    // True when every non-empty secret reached the Secret Service.
    QCoro::Task<bool> addBot(BotConfig config);
    QCoro::Task<> updateBot(BotConfig config);
    QCoro::Task<> saveBots();
    QCoro::Task<bool> saveSecrets(BotConfig config);
    QCoro::Task<bool> forgetSecretsIfDeleted(QString botId);
    // Drops a deleted bot from `bots` and its start error; the caller has stopped it
    // and deletes its secrets, then saves.
    void removeBot(const QString &botId);
    // The whole delete: stops the bot, drops it from `bots` with its start error at
    // once, then deletes its secrets (outcome ignored) and saves the store. Its
    // console lines, avatar, skills and files stay.
    QCoro::Task<> deleteBot(QString botId);

    // Avatars: the cache at once, then the Bot API.
    void loadCachedAvatars();
    QCoro::Task<> fetchAvatar(BotConfig config);
    QCoro::Task<> fetchAllAvatars();

    // Skills.
    QCoro::Task<> scanSkills(BotConfig bot);
    // True once <projectDir>/.tessivane/skills.json holds the manifest; a failure is logged.
    bool writeSkillsManifest(const BotConfig &bot, const QList<Skill> &skills);

    // The console-line sink: callable from any thread, returns at once; the line is
    // appended on the main thread if the manager still exists.
    void appendOutput(const QString &botId, const QString &line);
    // The same, bound to one bot; holds the manager only weakly.
    OutputSink outputSink(const QString &botId);
    // Empties a bot's console lines; the entry stays, empty.
    void clearOutput(const QString &botId);
    // Forgets a bot's recorded start error.
    void dismissStartError(const QString &botId);

    // Prints "[bot-manager] " + message as one line on standard output.
    void log(const QString &message);

    // Starting and stopping bots. None of these waits: the engine runs, stops and
    // broadcasts in tasks of its own.
    // A start after a stop of the same bot lets its engine poll only once the engine
    // before it has stopped; until then the bot shows as starting.
    std::optional<BotStartError> startBot(const QString &botId);
    void stopBot(const QString &botId);
    // Stops the bot's engine, waits until it has stopped, then starts the bot again;
    // the result is the start's. A bot that was not running is just started.
    QCoro::Task<std::optional<BotStartError>> restartBot(QString botId);
    // Whether an engine of this bot is still stopping.
    bool isStopping(const QString &botId) const;
    // Stops every engine, then deletes running_pids.txt.
    void stopAllBots();
    void handleSleep();
    void handleWake();
    // The same, finishing only when every engine has ended (its bridge gone) or
    // every pause notice went out: for quitting and for holding back a sleep.
    // The quit's stop is final: every start after it is refused.
    // It also waits for the store writes in flight (an added, changed or deleted
    // bot whose secrets the Secret Service has not answered for yet).
    QCoro::Task<> stopAllBotsAndWait();
    // Ends once no add, update, delete or save of the store is under way.
    QCoro::Task<> waitForStoreWrites();
    bool hasStoreWritesInFlight() const { return m_storeWrites > 0; }
    QCoro::Task<> handleSleepAndWait();
    // The folder check of a start; may create the folder.
    static std::optional<BotStartError> validateProjectFolder(const QString &configured);
    static QString sleepNotice();
    static QString wakeNotice();

    // Tests shorten the engines' waits and hand them a runner of their own.
    void setEngineTimings(const EngineTimings &timings);
    void setEngineSetup(std::function<void(BotOrchestrator &)> setup) { m_engineSetup = std::move(setup); }
    std::shared_ptr<BotOrchestrator> orchestrator(const QString &botId) const;

    // Called by a bot's start and stop tasks.
    void markStarted(const QString &botId, const std::shared_ptr<BotOrchestrator> &engine);
    void forgetEngine(const QString &botId, const std::shared_ptr<BotOrchestrator> &engine);
    void stopFinished(const QString &botId, const TaskHandle *stop);

Q_SIGNALS:
    void botsChanged();
    void runningBotsChanged();
    void botOutputsChanged();
    void botStartErrorsChanged();
    void isLoadingChanged();
    void botAvatarsChanged();
    void botSkillsChanged();
    void isScanningChanged();
    void startingBotsChanged();
    void initErrorChanged();
    // Every diagnostic line as printed, prefix included.
    void logged(const QString &line);
    // Row by row changes of `botOutputs`, for list models: one line appended to
    // a bot's lines, or its lines emptied (a replacement is a clear, then appends).
    void outputAppended(const QString &botId, const QString &line);
    void outputCleared(const QString &botId);

private:
    struct PendingFileSecrets {
        std::optional<QString> token;
        std::optional<QString> openaiKey;
    };

    QCoro::Task<> loadStore();
    QCoro::Task<bool> migrateSecretsToKeychain();
    QCoro::Task<> loadSecretsFromKeychain();
    void keepUnreadableStore(const QString &description);
    void writeStore();
    // Counts a store write as in flight until the returned token goes.
    std::shared_ptr<void> beginStoreWrite();
    void setAvatar(const QString &botId, const QImage &image);
    void appendOutputNow(const QString &botId, const QString &line);
    // Whether `bots` holds a bot with this id.
    bool isConfigured(const QString &botId) const;
    void setInitError(const QString &text);

    QVariantList botsForView() const;
    QStringList runningBotsForView() const;
    QVariantMap botOutputsForView() const;
    QVariantMap botStartErrorsForView() const;
    QVariantMap botAvatarsForView() const;
    QVariantMap botSkillsForView() const;
    QStringList isScanningForView() const;
    QStringList startingBotsForView() const;
    QString initErrorForView() const { return m_initError.value_or(QString()); }

    // Published.
    QList<BotConfig> m_bots;
    QSet<QString> m_runningBots;
    QHash<QString, QStringList> m_botOutputs;
    std::map<QString, BotStartError> m_botStartErrors;
    bool m_isLoading = true;
    // Set by the quit's stop: no bot starts after it.
    bool m_shuttingDown = false;
    // Ends the sleep notices still waiting at the wake.
    std::stop_source m_sleepNotices;
    QHash<QString, QImage> m_botAvatars;
    QHash<QString, QList<Skill>> m_botSkills;
    QSet<QString> m_isScanning;
    // The latest skills scan of each bot; an older one ending later is dropped.
    QHash<QString, quint64> m_skillScanGenerations;
    QSet<QString> m_startingBots;
    std::optional<QString> m_initError;

    // The engine of each running bot; filled by starting bots.
    std::map<QString, std::shared_ptr<BotOrchestrator>> m_orchestrators;
    // The run of each engine in m_orchestrators, from its start to its end.
    QHash<QString, std::shared_ptr<TaskHandle>> m_engineRuns;
    // The latest stop of each bot, until the engine stopped and its run ended.
    QHash<QString, std::shared_ptr<TaskHandle>> m_stopping;
    SkillScanner m_skillScanner;
    QString m_home;
    QString m_storePath;
    QString m_avatarsDir;
    std::shared_ptr<URLFetching> m_urlSession;
    std::shared_ptr<BotSecretStoring> m_secretStore;
    RuntimeAvailableProvider m_runtimeAvailableProvider;

    // Store elements read but not loaded this run (an id unfit for paths and the
    // Secret Service, or a token that could not be read); written back unchanged.
    std::vector<Json> m_heldBack;
    // Secrets still kept in bots.json because the Secret Service has not yet
    // confirmed storing them; written back until it has.
    QHash<QString, PendingFileSecrets> m_fileSecrets;
    // Set when an unreadable store could not be moved aside: saving would destroy it.
    std::optional<QString> m_storeWriteBlocked;
    std::shared_ptr<BotAvatarImages> m_avatarImages = std::make_shared<BotAvatarImages>();
    EngineTimings m_engineTimings;
    std::function<void(BotOrchestrator &)> m_engineSetup;
    QHash<QString, int> m_avatarRevisions;
    int m_storeWrites = 0;
    std::vector<QPointer<Wakeup>> m_storeWriteWaiters;
};

} // namespace tessivane
