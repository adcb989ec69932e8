#include "Tessivane/bot/BotConfig.h"

#include "Tessivane/base/SecureRandom.h"

namespace tessivane {

namespace {

template<typename E, std::size_t N>
std::optional<E> match(const QString &raw, const std::array<E, N> &cases)
{
    for (E value : cases) {
        if (rawValue(value) == raw)
            return value;
    }
    return std::nullopt;
}

} // namespace

QString rawValue(BotMode value)
{
    switch (value) {
    case BotMode::chat: return QStringLiteral("chat");
    case BotMode::developer: return QStringLiteral("developer");
    }
    return {};
}

QString rawValue(ClaudeModel value)
{
    switch (value) {
    case ClaudeModel::haiku: return QStringLiteral("claude-haiku-4-5");
    case ClaudeModel::sonnet: return QStringLiteral("claude-sonnet-4-5");
    case ClaudeModel::opus: return QStringLiteral("claude-opus-4-5");
    case ClaudeModel::sonnet46: return QStringLiteral("claude-sonnet-4-6");
    case ClaudeModel::opus46: return QStringLiteral("claude-opus-4-6");
    }
    return {};
}

QString rawValue(VoiceMethod value)
{
    switch (value) {
    case VoiceMethod::openai: return QStringLiteral("openai");
    case VoiceMethod::local: return QStringLiteral("local");
    case VoiceMethod::none: return QStringLiteral("none");
    }
    return {};
}

QString rawValue(WhisperModelSize value)
{
    switch (value) {
    case WhisperModelSize::base: return QStringLiteral("base");
    case WhisperModelSize::small: return QStringLiteral("small");
    case WhisperModelSize::medium: return QStringLiteral("medium");
    }
    return {};
}

QString rawValue(ToolPermissionStrategy value)
{
    switch (value) {
    case ToolPermissionStrategy::autoAllow: return QStringLiteral("autoAllow");
    case ToolPermissionStrategy::interactive: return QStringLiteral("interactive");
    }
    return {};
}

template<> std::optional<BotMode> fromRawValue<BotMode>(const QString &raw) { return match(raw, allBotModes); }
template<> std::optional<ClaudeModel> fromRawValue<ClaudeModel>(const QString &raw) { return match(raw, allClaudeModels); }
template<> std::optional<VoiceMethod> fromRawValue<VoiceMethod>(const QString &raw) { return match(raw, allVoiceMethods); }
template<> std::optional<WhisperModelSize> fromRawValue<WhisperModelSize>(const QString &raw)
{
    return match(raw, allWhisperModelSizes);
}
template<> std::optional<ToolPermissionStrategy> fromRawValue<ToolPermissionStrategy>(const QString &raw)
{
    return match(raw, std::array{ToolPermissionStrategy::autoAllow, ToolPermissionStrategy::interactive});
}

QString toBase36(qint64 value)
{
    if (value == 0)
        return QStringLiteral("0");
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const bool negative = value < 0;
    // Work in unsigned so the most negative value does not overflow.
    quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    QString out;
    while (magnitude > 0) {
        out.prepend(QLatin1Char(digits[magnitude % 36]));
        magnitude /= 36;
    }
    if (negative)
        out.prepend(u'-');
    return out;
}

QString BotConfig::generateID()
{
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    return toBase36(unixSeconds(WallClock::now())) + SecureRandom::string(alphabet, 6);
}

std::expected<BotConfig, JsonError> BotConfig::fromJson(const Json &json)
{
    if (auto ok = JsonRead::expectObject(json, "bot"); !ok)
        return std::unexpected(ok.error());

    // Parse into a temporary; nothing is returned unless every key reads.
    BotConfig config;
    auto fail = [](const JsonError &e) { return std::unexpected(e); };

    auto id = JsonRead::requiredString(json, "id");
    if (!id) return fail(id.error());
    auto name = JsonRead::requiredString(json, "name");
    if (!name) return fail(name.error());
    auto description = JsonRead::requiredString(json, "description");
    if (!description) return fail(description.error());
    auto shortDescription = JsonRead::optionalString(json, "shortDescription");
    if (!shortDescription) return fail(shortDescription.error());
    auto token = JsonRead::optionalString(json, "token");
    if (!token) return fail(token.error());
    auto projectDir = JsonRead::requiredString(json, "projectDir");
    if (!projectDir) return fail(projectDir.error());
    auto model = JsonRead::requiredString(json, "model");
    if (!model) return fail(model.error());
    auto mode = JsonRead::optionalString(json, "mode");
    if (!mode) return fail(mode.error());
    auto whisperMethod = JsonRead::requiredString(json, "whisperMethod");
    if (!whisperMethod) return fail(whisperMethod.error());
    auto whisperModelSize = JsonRead::requiredString(json, "whisperModelSize");
    if (!whisperModelSize) return fail(whisperModelSize.error());
    auto openaiKey = JsonRead::optionalString(json, "openaiKey");
    if (!openaiKey) return fail(openaiKey.error());
    auto voiceReplyEnabled = JsonRead::optionalBool(json, "voiceReplyEnabled");
    if (!voiceReplyEnabled) return fail(voiceReplyEnabled.error());
    auto permissionMode = JsonRead::optionalString(json, "permissionMode");
    if (!permissionMode) return fail(permissionMode.error());
    auto createdAt = JsonRead::requiredDouble(json, "createdAt");
    if (!createdAt) return fail(createdAt.error());

    config.id = *id;
    config.name = *name;
    config.description = *description;
    config.shortDescription = shortDescription->value_or(QString());
    config.token = token->value_or(QString());
    config.projectDir = *projectDir;
    config.model = *model;
    config.mode = mode->value_or(QStringLiteral("developer"));
    config.whisperMethod = *whisperMethod;
    config.whisperModelSize = *whisperModelSize;
    config.openaiKey = openaiKey->value_or(QString());
    config.voiceReplyEnabled = voiceReplyEnabled->value_or(false);
    config.permissionMode = permissionMode->value_or(QStringLiteral("interactive"));
    config.createdAt = fromSecondsSince2001(*createdAt);
    return config;
}

Json BotConfig::toJson() const
{
    Json json = Json::object();
    json["id"] = toStd(id);
    json["name"] = toStd(name);
    json["description"] = toStd(description);
    json["shortDescription"] = toStd(shortDescription);
    json["projectDir"] = toStd(projectDir);
    json["model"] = toStd(model);
    json["mode"] = toStd(mode);
    json["whisperMethod"] = toStd(whisperMethod);
    json["whisperModelSize"] = toStd(whisperModelSize);
    json["voiceReplyEnabled"] = voiceReplyEnabled;
    json["permissionMode"] = toStd(permissionMode);
    json["createdAt"] = secondsSince2001(createdAt);
    return json;
}

} // namespace tessivane
