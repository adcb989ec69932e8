#pragma once

#include "Tessivane/base/Dates.h"
#include "Tessivane/base/JsonFile.h"

#include <QHash>
#include <QString>

#include <array>
#include <expected>
#include <map>
#include <optional>

namespace tessivane {

enum class BotMode { chat, developer };
enum class ClaudeModel { haiku, sonnet, opus, sonnet46, opus46 };
enum class VoiceMethod { openai, local, none };
enum class WhisperModelSize { base, small, medium };
enum class ToolPermissionStrategy { autoAllow, interactive };

// Raw values and parsing. Parsing is an exact, case-sensitive match.
QString rawValue(BotMode value);
QString rawValue(ClaudeModel value);
QString rawValue(VoiceMethod value);
QString rawValue(WhisperModelSize value);
QString rawValue(ToolPermissionStrategy value);

template<typename E>
std::optional<E> fromRawValue(const QString &raw);
template<> std::optional<BotMode> fromRawValue<BotMode>(const QString &raw);
template<> std::optional<ClaudeModel> fromRawValue<ClaudeModel>(const QString &raw);
template<> std::optional<VoiceMethod> fromRawValue<VoiceMethod>(const QString &raw);
template<> std::optional<WhisperModelSize> fromRawValue<WhisperModelSize>(const QString &raw);
template<> std::optional<ToolPermissionStrategy> fromRawValue<ToolPermissionStrategy>(const QString &raw);

inline constexpr std::array<BotMode, 2> allBotModes{BotMode::chat, BotMode::developer};
inline constexpr std::array<ClaudeModel, 5> allClaudeModels{ClaudeModel::haiku, ClaudeModel::sonnet, ClaudeModel::opus,
                                                            ClaudeModel::sonnet46, ClaudeModel::opus46};
inline constexpr std::array<VoiceMethod, 3> allVoiceMethods{VoiceMethod::openai, VoiceMethod::local, VoiceMethod::none};
inline constexpr std::array<WhisperModelSize, 3> allWhisperModelSizes{WhisperModelSize::base, WhisperModelSize::small,
                                                                      WhisperModelSize::medium};

// What the model pickers show under "Current generation" and "Previous generation".
inline constexpr std::array<ClaudeModel, 3> currentGenerationModels{ClaudeModel::haiku, ClaudeModel::sonnet46,
                                                                    ClaudeModel::opus46};
inline constexpr std::array<ClaudeModel, 2> previousGenerationModels{ClaudeModel::sonnet, ClaudeModel::opus};

// Whether the local transcription tools were found and which models are present.
struct WhisperStatus {
    bool toolsReady = false;
    std::map<WhisperModelSize, bool> models;
    bool operator==(const WhisperStatus &) const = default;
};

// One bot's stored configuration. Enumerated settings are kept as their raw
// strings: a value no case matches is read and written back unchanged.
struct BotConfig {
    QString id;
    QString name;
    QString description;
    QString shortDescription;
    QString token;
    QString projectDir;
    QString model;
    QString mode;
    QString whisperMethod;
    QString whisperModelSize;
    QString openaiKey;
    bool voiceReplyEnabled = false;
    QString permissionMode;
    WallTime createdAt;

    bool operator==(const BotConfig &) const = default;

    // Base-36 seconds since 1970, then 6 secure random characters of [a-z0-9].
    static QString generateID();

    // One element of bots.json. Fails on a missing required key or a wrong type.
    static std::expected<BotConfig, JsonError> fromJson(const Json &json);
    // The twelve stored keys in order; the token and the OpenAI key are never written.
    Json toJson() const;
};

// Base-36, lower-case digits, no leading zeros ("0" for zero; negatives get a "-").
QString toBase36(qint64 value);

} // namespace tessivane
