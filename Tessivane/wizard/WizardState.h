#pragma once

#include "Tessivane/agent/OnboardingTrack.h"
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/mcp/MCPTypes.h"
#include "Tessivane/telegram/TokenVerificationResult.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tessivane {

// The texts a new bot gets for an empty name, description or short description.
struct ProfileDefaults {
    QString name;
    QString description;
    QString shortDescription;
};

// One run of the onboarding wizard: the page shown and every answer given on the
// way to a new bot. The host creates one per run and hands it to every page;
// pages change the answers directly, only the host moves between steps.
class WizardState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host owns its state")

    Q_PROPERTY(QString currentStepName READ currentStepName NOTIFY currentStepChanged)
    Q_PROPERTY(QStringList stepNames READ stepNames NOTIFY stepsChanged)
    Q_PROPERTY(QString trackName READ trackName NOTIFY trackChanged)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(QString projectDir READ projectDir WRITE setProjectDir NOTIFY projectDirChanged)
    Q_PROPERTY(QString botName READ botName WRITE setBotName NOTIFY botNameChanged)
    Q_PROPERTY(QString botDescription READ botDescription WRITE setBotDescription NOTIFY botDescriptionChanged)
    Q_PROPERTY(QString shortDescription READ shortDescription WRITE setShortDescription NOTIFY shortDescriptionChanged)
    Q_PROPERTY(QString selectedModelName READ selectedModelName NOTIFY selectedModelChanged)
    Q_PROPERTY(QString voiceMethodName READ voiceMethodName NOTIFY voiceMethodChanged)
    Q_PROPERTY(QString openaiKey READ openaiKey WRITE setOpenaiKey NOTIFY openaiKeyChanged)
    Q_PROPERTY(bool voiceReplyEnabled READ voiceReplyEnabled WRITE setVoiceReplyEnabled NOTIFY voiceReplyEnabledChanged)
    Q_PROPERTY(bool isTokenVerified READ isTokenVerified NOTIFY tokenVerificationChanged)
    Q_PROPERTY(QString verifiedUsername READ verifiedUsername NOTIFY tokenVerificationChanged)
    Q_PROPERTY(QString tokenVerificationError READ tokenVerificationError WRITE setTokenVerificationError NOTIFY
                   tokenVerificationErrorChanged)
    Q_PROPERTY(bool isTokenVerificationInFlight READ isTokenVerificationInFlight WRITE setTokenVerificationInFlight
                   NOTIFY isTokenVerificationInFlightChanged)
    Q_PROPERTY(bool transitioning READ transitioning NOTIFY transitioningChanged)
    Q_PROPERTY(bool isProjectDirValid READ isProjectDirValid NOTIFY projectDirChanged)

public:
    explicit WizardState(QObject *parent = nullptr);

    WizardStep currentStep() const { return m_currentStep; }
    void setCurrentStep(WizardStep step);
    QString currentStepName() const { return rawValue(m_currentStep); }

    OnboardingTrack track() const { return m_track; }
    void setTrack(OnboardingTrack track);
    QString trackName() const { return rawValue(m_track); }

    QString token() const { return m_token; }
    void setToken(const QString &token);
    QString projectDir() const { return m_projectDir; }
    void setProjectDir(const QString &projectDir);
    QString botName() const { return m_botName; }
    void setBotName(const QString &name);
    QString botDescription() const { return m_botDescription; }
    void setBotDescription(const QString &description);
    QString shortDescription() const { return m_shortDescription; }
    void setShortDescription(const QString &description);

    ClaudeModel selectedModel() const { return m_selectedModel; }
    void setSelectedModel(ClaudeModel model);
    QString selectedModelName() const { return rawValue(m_selectedModel); }
    VoiceMethod voiceMethod() const { return m_voiceMethod; }
    void setVoiceMethod(VoiceMethod method);
    QString voiceMethodName() const { return rawValue(m_voiceMethod); }
    WhisperModelSize modelSize() const { return m_modelSize; }
    void setModelSize(WhisperModelSize size);
    QString openaiKey() const { return m_openaiKey; }
    void setOpenaiKey(const QString &key);
    WhisperStatus whisperStatus() const { return m_whisperStatus; }
    void setWhisperStatus(const WhisperStatus &status);
    BotMode botMode() const { return m_botMode; }
    void setBotMode(BotMode mode);
    bool voiceReplyEnabled() const { return m_voiceReplyEnabled; }
    void setVoiceReplyEnabled(bool enabled);

    QSet<QString> enabledMCPServers() const { return m_enabledMCPServers; }
    void setEnabledMCPServers(const QSet<QString> &servers);
    QMap<QString, QMap<QString, QString>> mcpEnvValues() const { return m_mcpEnvValues; }
    void setMcpEnvValues(const QMap<QString, QMap<QString, QString>> &values);
    QMap<QString, MCPStatus> mcpStatuses() const { return m_mcpStatuses; }
    void setMcpStatuses(const QMap<QString, MCPStatus> &statuses);

    std::optional<TokenVerificationResult> tokenVerification() const { return m_tokenVerification; }
    void setTokenVerification(const std::optional<TokenVerificationResult> &result);
    bool isTokenVerified() const { return m_tokenVerification.has_value(); }
    QString verifiedUsername() const { return m_tokenVerification ? m_tokenVerification->username : QString(); }
    QString tokenVerificationError() const { return m_tokenVerificationError; }
    void setTokenVerificationError(const QString &error);
    bool isTokenVerificationInFlight() const { return m_isTokenVerificationInFlight; }
    void setTokenVerificationInFlight(bool inFlight);

    // The host's navigation lock.
    bool transitioning() const { return m_transitioning; }
    void setTransitioning(bool transitioning);

    // The visible steps for the current answers, worked out on every read.
    QList<WizardStep> steps() const;
    QStringList stepNames() const;
    // One visible step back; nothing on the first step or on a step not visible.
    void goBack();
    // The shape of projectDir: absolute and not the root. The disk is not asked.
    bool isProjectDirValid() const;
    // The first brand term (in list order) found in the lower-cased bot name.
    std::optional<QString> trademarkedTermInBotName() const;
    // The mode's texts for the profile fields left empty, from the project folder.
    ProfileDefaults profileDefaults() const;
    // A new bot from the answers, with a fresh id and creation time.
    BotConfig buildConfig() const;

Q_SIGNALS:
    void currentStepChanged();
    void stepsChanged();
    void trackChanged();
    void tokenChanged();
    void projectDirChanged();
    void botNameChanged();
    void botDescriptionChanged();
    void shortDescriptionChanged();
    void selectedModelChanged();
    void voiceMethodChanged();
    void modelSizeChanged();
    void openaiKeyChanged();
    void whisperStatusChanged();
    void botModeChanged();
    void voiceReplyEnabledChanged();
    void mcpChanged();
    void tokenVerificationChanged();
    void tokenVerificationErrorChanged();
    void isTokenVerificationInFlightChanged();
    void transitioningChanged();

private:
    WizardStep m_currentStep = WizardStep::welcome;
    OnboardingTrack m_track = OnboardingTrack::simple;
    QString m_token;
    QString m_projectDir;
    QString m_botName;
    QString m_botDescription;
    QString m_shortDescription;
    ClaudeModel m_selectedModel = ClaudeModel::sonnet46;
    VoiceMethod m_voiceMethod = VoiceMethod::none;
    WhisperModelSize m_modelSize = WhisperModelSize::base;
    QString m_openaiKey;
    WhisperStatus m_whisperStatus;
    BotMode m_botMode = BotMode::developer;
    bool m_voiceReplyEnabled = true;
    QSet<QString> m_enabledMCPServers;
    QMap<QString, QMap<QString, QString>> m_mcpEnvValues;
    QMap<QString, MCPStatus> m_mcpStatuses;
    std::optional<TokenVerificationResult> m_tokenVerification;
    QString m_tokenVerificationError;
    bool m_isTokenVerificationInFlight = false;
    bool m_transitioning = false;
};

} // namespace tessivane
