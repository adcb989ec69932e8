#pragma once

#include "Tessivane/agent/SDKHealthChecker.h"
#include "Tessivane/bot/BotConfig.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

class BotManager;

// The Settings tab of one bot: five settings saved at once through the fleet
// manager, the restart banner while the bot runs, and the agent SDK card.
class BotSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The console makes the settings form's view model")

    Q_PROPERTY(QString botId READ botId CONSTANT)
    // Raw values of the five settings as shown (fallbacks for unknown texts).
    Q_PROPERTY(QString selectedModel READ selectedModel WRITE setSelectedModel NOTIFY settingsChanged)
    Q_PROPERTY(QString permissionMode READ permissionMode WRITE setPermissionMode NOTIFY settingsChanged)
    Q_PROPERTY(QString whisperMethod READ whisperMethod WRITE setWhisperMethod NOTIFY settingsChanged)
    Q_PROPERTY(QString whisperModelSize READ whisperModelSize WRITE setWhisperModelSize NOTIFY settingsChanged)
    Q_PROPERTY(bool voiceReplyEnabled READ voiceReplyEnabled WRITE setVoiceReplyEnabled NOTIFY settingsChanged)
    // Beside the voice reply switch: empty unless replies are to be spoken and the
    // voice is known not to be ready.
    Q_PROPERTY(QString voiceReplyNote READ voiceReplyNote NOTIFY voiceReadinessChanged)
    Q_PROPERTY(QString permissionDescription READ permissionDescription NOTIFY settingsChanged)
    Q_PROPERTY(QString transcriptionDescription READ transcriptionDescription NOTIFY settingsChanged)
    Q_PROPERTY(bool showModelSize READ showModelSize NOTIFY settingsChanged)
    Q_PROPERTY(int whisperModelSizeIndex READ whisperModelSizeIndex NOTIFY settingsChanged)

    // Each entry: id, name, symbol, costTag, tagColor.
    Q_PROPERTY(QVariantList currentGeneration READ currentGeneration CONSTANT)
    Q_PROPERTY(QVariantList previousGeneration READ previousGeneration CONSTANT)
    // Each entry: value, text.
    Q_PROPERTY(QVariantList whisperSizeOptions READ whisperSizeOptions CONSTANT)
    Q_PROPERTY(bool previousGenerationExpanded READ previousGenerationExpanded WRITE setPreviousGenerationExpanded
                   NOTIFY previousGenerationExpandedChanged)

    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool showRestartBanner READ showRestartBanner NOTIFY showRestartBannerChanged)

    // The agent SDK card.
    Q_PROPERTY(QString sdkVersionText READ sdkVersionText NOTIFY sdkChanged)
    Q_PROPERTY(bool sdkVersionKnown READ sdkVersionKnown NOTIFY sdkChanged)
    // "idle", "updating", "success" or "error".
    Q_PROPERTY(QString sdkUpdateState READ sdkUpdateStateName NOTIFY sdkChanged)
    Q_PROPERTY(QString sdkUpdateLabel READ sdkUpdateLabel NOTIFY sdkChanged)
    Q_PROPERTY(QString sdkUpdateSymbol READ sdkUpdateSymbol NOTIFY sdkChanged)
    Q_PROPERTY(bool sdkUpdateEnabled READ sdkUpdateEnabled NOTIFY sdkChanged)
    Q_PROPERTY(QString sdkErrorText READ sdkErrorText NOTIFY sdkChanged)
    // "Run Check" under the card's row: shown once the SDK check could not run,
    // and while the check it started runs (then disabled).
    Q_PROPERTY(bool sdkCheckShown READ sdkCheckShown NOTIFY sdkChanged)
    Q_PROPERTY(bool sdkCheckEnabled READ sdkCheckEnabled NOTIFY sdkChanged)

public:
    enum class SDKUpdateState { idle, updating, success, error };

    // Stops the bot and starts it again; the form does not wait for it.
    using RestartAction = std::function<QCoro::Task<>(QString botId)>;

    struct Options {
        // Makes the checker for one version load, which is to end its check once
        // `stop` is stopped; empty: the production checker.
        std::function<std::unique_ptr<SDKHealthChecking>(std::stop_token stop)> makeHealthChecker;
        std::chrono::milliseconds sdkUpdateLimit{std::chrono::minutes(5)};
        // The Node.js the update's npm goes with; empty: the one the agent runs on.
        QString nodePath;
        // Whether spoken replies would work now; empty: PiperSetup::isVoiceReady.
        std::function<QCoro::Task<bool>(std::stop_token stop)> voiceReady;
    };

    BotSettingsViewModel(BotManager &manager, QString botId, RestartAction restart, Options options,
                         QObject *parent = nullptr);
    BotSettingsViewModel(BotManager &manager, QString botId, RestartAction restart, QObject *parent = nullptr);
    ~BotSettingsViewModel() override;

    static const QString kRestartBannerText;
    static const QString kSDKUpdateFailedText;
    static const QString kVoiceNotReadyText;

    QString botId() const { return m_botId; }

    QString selectedModel() const { return rawValue(m_model); }
    QString permissionMode() const { return rawValue(m_permission); }
    QString whisperMethod() const { return rawValue(m_whisperMethod); }
    QString whisperModelSize() const { return rawValue(m_whisperModelSize); }
    bool voiceReplyEnabled() const { return m_voiceReply; }
    void setSelectedModel(const QString &raw);
    void setPermissionMode(const QString &raw);
    void setWhisperMethod(const QString &raw);
    void setWhisperModelSize(const QString &raw);
    void setVoiceReplyEnabled(bool enabled);
    Q_INVOKABLE void selectWhisperModelSizeAt(int index);
    QString voiceReplyNote() const;
    // Empty until a check started by appear() or by switching replies on has ended.
    std::optional<bool> voiceReady() const { return m_voiceReady; }

    QString permissionDescription() const;
    QString transcriptionDescription() const;
    bool showModelSize() const { return m_whisperMethod == VoiceMethod::local; }
    int whisperModelSizeIndex() const { return int(m_whisperModelSize); }
    static QVariantList currentGeneration();
    static QVariantList previousGeneration();
    static QVariantList whisperSizeOptions();
    static QString modelName(ClaudeModel model);
    bool previousGenerationExpanded() const { return m_previousExpanded; }
    void setPreviousGenerationExpanded(bool expanded);

    bool isRunning() const;
    bool showRestartBanner() const { return m_restartPending && isRunning(); }
    Q_INVOKABLE void restartNow();

    // Called when the form comes on screen: loads the SDK version.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void updateSDK();

    SDKUpdateState sdkUpdateState() const { return m_sdkUpdateState; }
    QString sdkUpdateStateName() const;
    const std::optional<QString> &sdkVersion() const { return m_sdkVersion; }
    QString sdkVersionText() const;
    bool sdkVersionKnown() const { return m_sdkVersion.has_value(); }
    QString sdkUpdateLabel() const;
    QString sdkUpdateSymbol() const;
    bool sdkUpdateEnabled() const { return m_sdkUpdateState != SDKUpdateState::updating; }
    // The failure as npm (or the launch) told it; the general text when nothing was said.
    QString sdkErrorText() const;
    // The last SDK check could not run (time-out, crash, no answer): its reason.
    const std::optional<QString> &sdkCheckFailure() const { return m_sdkCheckFailure; }
    bool sdkCheckShown() const { return m_sdkCheckFailure.has_value() || m_sdkRechecking; }
    bool sdkCheckEnabled() const { return !m_sdkLoad; }
    // "Run Check": asks the bridge again.
    Q_INVOKABLE void checkSDKAgain();

    // Asks for the SDK version: joins the load running for this bot's forms or
    // starts one; sdkVersionLoaded() follows when it ends.
    void loadSDKVersion();

Q_SIGNALS:
    void settingsChanged();
    void previousGenerationExpandedChanged();
    void isRunningChanged();
    void showRestartBannerChanged();
    void sdkChanged();
    void sdkVersionLoaded();
    void sdkUpdateFinished();
    // Each time a voice check has ended and its answer is kept.
    void voiceReadinessChanged();

private:
    struct SDKVersionLoad;
    static QCoro::Task<> runSDKVersionLoad(std::shared_ptr<SDKVersionLoad> load,
                                           std::unique_ptr<SDKHealthChecking> checker, QString projectDir,
                                           QString model);
    void takeSDKVersion(const SDKCheckOutcome &check, const std::optional<QString> &version);
    void startSDKVersionLoad();
    void leaveSDKVersionLoad();

    std::optional<BotConfig> currentBot() const;
    void saveChanges();
    void setRestartPending(bool pending);
    void setSDKUpdateState(SDKUpdateState state);
    std::unique_ptr<SDKHealthChecking> makeHealthChecker(std::stop_token stop) const;
    QCoro::Task<> runUpdate();
    void checkVoice();
    static QCoro::Task<> runVoiceCheck(QPointer<BotSettingsViewModel> self, quint64 check,
                                       std::function<QCoro::Task<bool>(std::stop_token)> voiceReady,
                                       std::stop_token stop);

    QPointer<BotManager> m_manager;
    QString m_botId;
    RestartAction m_restart;
    Options m_options;

    ClaudeModel m_model = ClaudeModel::sonnet46;
    ToolPermissionStrategy m_permission = ToolPermissionStrategy::interactive;
    VoiceMethod m_whisperMethod = VoiceMethod::none;
    WhisperModelSize m_whisperModelSize = WhisperModelSize::base;
    bool m_voiceReply = false;
    bool m_previousExpanded = false;
    bool m_restartPending = false;
    bool m_lastRunning = false;

    std::shared_ptr<SDKVersionLoad> m_sdkLoad;
    std::optional<QString> m_sdkVersion;
    bool m_sdkNotInstalled = false;
    std::optional<QString> m_sdkCheckFailure;
    bool m_sdkRechecking = false;
    SDKUpdateState m_sdkUpdateState = SDKUpdateState::idle;
    QString m_sdkUpdateError;
    bool m_sdkUpdateNpmMissing = false;

    std::optional<bool> m_voiceReady;
    quint64 m_voiceChecks = 0;
    // Ends a voice check (it may run piper) when the form goes.
    std::stop_source m_voiceCheckStop;
};

} // namespace tessivane
