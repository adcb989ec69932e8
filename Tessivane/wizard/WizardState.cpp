/*
 * Keeps the answers of one wizard run and works out from them which pages are visible and what bot
 * they make. Setters store through assign and signal only on a real change; those whose answer
 * feeds steps() also emit stepsChanged, as the step list is computed and not stored. goBack walks
 * that list, and buildConfig copies the answers into a BotConfig, with profileDefaults standing in
 * for empty texts.
 */
#include "Tessivane/wizard/WizardState.h"

#include <array>

namespace tessivane {

namespace {

// Returns whether the field changed, which decides if a setter signals. Writing back the value
// just announced therefore emits nothing, so two bound sides cannot signal each other forever.
template<typename T>
bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// Spaces and tabs only: a line break at either end is part of the path.
QString trimmedOfSpacesAndTabs(const QString &text)
{
    // The two ends stop at each other, so a text of blanks alone comes out empty. For two spaces,
    // "/a" and one space, start is 2, end is 4 and mid(2, 2) gives "/a".
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// The last component of a path as a file path reads it: trailing slashes do
// not count, and a path of slashes alone is the root.
QString lastPathComponent(const QString &path)
{
    qsizetype end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    // Must come before the search: with end at 0 it would start from -1, which Qt reads as the
    // last character.
    if (end == 0)
        return path.isEmpty() ? QString() : QStringLiteral("/");
    // For "/home/me/app//" end is 12 and slash is 8, so three characters from 9 give "app".
    // Without a slash the index is -1 and the whole text is taken.
    const qsizetype slash = path.lastIndexOf(u'/', end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

} // namespace

WizardState::WizardState(QObject *parent)
    : QObject(parent)
{
    // Gives every size an entry from the start; setWhisperStatus later replaces the status as a
    // whole.
    for (WhisperModelSize size : allWhisperModelSizes)
        m_whisperStatus.models[size] = false;
}

void WizardState::setCurrentStep(WizardStep step)
{
    // The step is not checked against steps(): one that is not visible is stored too, and goBack
    // then stays where it is.
    if (assign(m_currentStep, step))
        Q_EMIT currentStepChanged();
}

void WizardState::setTrack(OnboardingTrack track)
{
    // The field is set before either signal goes out, so a listener that reads steps() already
    // gets the new list. The current step is left alone.
    if (assign(m_track, track)) {
        Q_EMIT trackChanged();
        Q_EMIT stepsChanged();
    }
}

void WizardState::setToken(const QString &token)
{
    if (assign(m_token, token))
        Q_EMIT tokenChanged();
}

void WizardState::setProjectDir(const QString &projectDir)
{
    if (assign(m_projectDir, projectDir))
        Q_EMIT projectDirChanged();
}

void WizardState::setBotName(const QString &name)
{
    if (assign(m_botName, name))
        Q_EMIT botNameChanged();
}

void WizardState::setBotDescription(const QString &description)
{
    if (assign(m_botDescription, description))
        Q_EMIT botDescriptionChanged();
}

void WizardState::setShortDescription(const QString &description)
{
    if (assign(m_shortDescription, description))
        Q_EMIT shortDescriptionChanged();
}

void WizardState::setSelectedModel(ClaudeModel model)
{
    if (assign(m_selectedModel, model))
        Q_EMIT selectedModelChanged();
}

void WizardState::setVoiceMethod(VoiceMethod method)
{
    if (assign(m_voiceMethod, method)) {
        Q_EMIT voiceMethodChanged();
        Q_EMIT stepsChanged();
    }
}

void WizardState::setModelSize(WhisperModelSize size)
{
    if (assign(m_modelSize, size))
        Q_EMIT modelSizeChanged();
}

void WizardState::setOpenaiKey(const QString &key)
{
    if (assign(m_openaiKey, key))
        Q_EMIT openaiKeyChanged();
}

void WizardState::setWhisperStatus(const WhisperStatus &status)
{
    if (assign(m_whisperStatus, status))
        Q_EMIT whisperStatusChanged();
}

void WizardState::setBotMode(BotMode mode)
{
    if (assign(m_botMode, mode)) {
        Q_EMIT botModeChanged();
        Q_EMIT stepsChanged();
    }
}

void WizardState::setVoiceReplyEnabled(bool enabled)
{
    if (assign(m_voiceReplyEnabled, enabled)) {
        Q_EMIT voiceReplyEnabledChanged();
        Q_EMIT stepsChanged();
    }
}

void WizardState::setEnabledMCPServers(const QSet<QString> &servers)
{
    // The three MCP setters share mcpChanged, so a listener must read again whichever of the three
    // values it uses.
    if (assign(m_enabledMCPServers, servers))
        Q_EMIT mcpChanged();
}

void WizardState::setMcpEnvValues(const QMap<QString, QMap<QString, QString>> &values)
{
    if (assign(m_mcpEnvValues, values))
        Q_EMIT mcpChanged();
}

void WizardState::setMcpStatuses(const QMap<QString, MCPStatus> &statuses)
{
    if (assign(m_mcpStatuses, statuses))
        Q_EMIT mcpChanged();
}

void WizardState::setTokenVerification(const std::optional<TokenVerificationResult> &result)
{
    // An empty result withdraws the verification. isTokenVerified and verifiedUsername are derived
    // from this field and follow the same signal.
    if (assign(m_tokenVerification, result))
        Q_EMIT tokenVerificationChanged();
}

void WizardState::setTokenVerificationError(const QString &error)
{
    if (assign(m_tokenVerificationError, error))
        Q_EMIT tokenVerificationErrorChanged();
}

void WizardState::setTokenVerificationInFlight(bool inFlight)
{
    if (assign(m_isTokenVerificationInFlight, inFlight))
        Q_EMIT isTokenVerificationInFlightChanged();
}

void WizardState::setTransitioning(bool transitioning)
{
    if (assign(m_transitioning, transitioning))
        Q_EMIT transitioningChanged();
}

QList<WizardStep> WizardState::steps() const
{
    const bool advanced = m_track == OnboardingTrack::advanced;
    // The order of the appends is the order of the pages. The starting answers (simple track,
    // developer mode, no voice method, voice replies on) give welcome, token, project, model,
    // piperDownload, claudeSetup, completion.
    QList<WizardStep> result{WizardStep::welcome, WizardStep::token};
    if (m_botMode == BotMode::developer)
        result << WizardStep::project;
    if (advanced)
        result << WizardStep::profile;
    result << WizardStep::model;
    if (advanced)
        result << WizardStep::voiceMethod;
    // Depends on the method and not on the track: a local method keeps both pages after a switch
    // to the simple track, where the voiceMethod page is gone.
    if (m_voiceMethod == VoiceMethod::local)
        result << WizardStep::modelSize << WizardStep::voiceDownload;
    if (m_voiceReplyEnabled)
        result << WizardStep::piperDownload;
    result << WizardStep::claudeSetup << WizardStep::completion;
    return result;
}

QStringList WizardState::stepNames() const
{
    QStringList names;
    for (WizardStep step : steps())
        names << rawValue(step);
    return names;
}

void WizardState::goBack()
{
    const QList<WizardStep> visible = steps();
    // The index is -1 for a step not visible and 0 for the first one, so the single test below
    // covers both.
    const qsizetype position = visible.indexOf(m_currentStep);
    if (position >= 1)
        setCurrentStep(visible[position - 1]);
}

bool WizardState::isProjectDirValid() const
{
    const QString path = trimmedOfSpacesAndTabs(m_projectDir);
    // Blank input trims to nothing and fails on size; "srv/app" fails for want of the leading
    // slash.
    return path.size() > 1 && path.startsWith(u'/');
}

std::optional<QString> WizardState::trademarkedTermInBotName() const
{
    // When several terms occur, the earlier in this list wins: "OpenAI ChatGPT helper" gives
    // "chatgpt". Terms must be lower case, as the name is lowered before the comparison, and a
    // match inside a longer word counts.
    static const std::array<QString, 9> terms{
        QStringLiteral("claude"), QStringLiteral("anthropic"), QStringLiteral("chatgpt"),
        QStringLiteral("openai"), QStringLiteral("gpt-4"),     QStringLiteral("gpt4"),
        QStringLiteral("gemini"), QStringLiteral("google ai"), QStringLiteral("copilot"),
    };
    const QString name = m_botName.toLower();
    for (const QString &term : terms) {
        if (name.contains(term))
            return term;
    }
    return std::nullopt;
}

ProfileDefaults WizardState::profileDefaults() const
{
    // The fallback word keeps the developer texts whole without a usable path; "/home/me/shop"
    // gives a name ending in "shop".
    const QString project = isProjectDirValid() ? lastPathComponent(m_projectDir) : QStringLiteral("project");
    switch (m_botMode) {
    case BotMode::chat:
        return {QStringLiteral("tessiVane Chat"), QStringLiteral("Your AI assistant on Telegram. Send a message to start."),
                QStringLiteral("AI assistant")};
    case BotMode::developer:
        break;
    }
    return {QStringLiteral("tessiVane Agent \u2014 ") + project,
            QStringLiteral("tessiVane agent for ") + project + QStringLiteral(". Send a message to start."),
            QStringLiteral("tessiVane agent for ") + project};
}

BotConfig WizardState::buildConfig() const
{
    // Changes nothing in the state, but each call draws a new id and time, so two calls describe
    // two different bots.
    const ProfileDefaults defaults = profileDefaults();
    BotConfig config;
    config.id = BotConfig::generateID();
    // Each text falls back on its own. Only an empty one does: a name of spaces counts as given.
    config.name = m_botName.isEmpty() ? defaults.name : m_botName;
    config.description = m_botDescription.isEmpty() ? defaults.description : m_botDescription;
    config.shortDescription = m_shortDescription.isEmpty() ? defaults.shortDescription : m_shortDescription;
    config.token = m_token;
    config.projectDir = m_projectDir;
    config.model = rawValue(m_selectedModel);
    config.mode = rawValue(m_botMode);
    config.whisperMethod = rawValue(m_voiceMethod);
    config.whisperModelSize = rawValue(m_modelSize);
    config.openaiKey = m_openaiKey;
    config.voiceReplyEnabled = m_voiceReplyEnabled;
    // Not an answer of the wizard: every bot built here starts with the interactive strategy.
    config.permissionMode = rawValue(ToolPermissionStrategy::interactive);
    config.createdAt = WallClock::now();
    return config;
}

} // namespace tessivane
