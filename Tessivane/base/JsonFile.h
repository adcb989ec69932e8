#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace tessivane {

using Json = nlohmann::ordered_json;

// Why a strict decode failed, e.g. `key "model" is missing`.
struct JsonError {
    QString message;
    // The data nests deeper than JsonRead::kMaxDepth.
    bool tooDeep = false;
};

// Strict readers for one key of a JSON object. A required key that is absent or
// null fails, as does a value of the wrong type; an optional key that is absent or
// null gives nullopt (or the default).
namespace JsonRead {

// Deeper nesting is refused: copying, comparing or printing a value recurses
// once per level, and a file or answer from elsewhere may nest without end.
inline constexpr int kMaxDepth = 256;

// Parses bytes; a syntax error, or nesting deeper than kMaxDepth, becomes a JsonError.
std::expected<Json, JsonError> parse(const QByteArray &bytes);
// The same, refusing data of more than `maxValues` values and keys: data of a
// known small form is refused before its many small values fill the heap.
std::expected<Json, JsonError> parse(const QByteArray &bytes, std::size_t maxValues);

std::expected<QString, JsonError> requiredString(const Json &object, std::string_view key);
std::expected<bool, JsonError> requiredBool(const Json &object, std::string_view key);
// Integers: JSON integers, or numbers with no fraction that fit 64 bits.
std::expected<std::int64_t, JsonError> requiredInt(const Json &object, std::string_view key);
std::expected<double, JsonError> requiredDouble(const Json &object, std::string_view key);

std::expected<std::optional<QString>, JsonError> optionalString(const Json &object, std::string_view key);
std::expected<std::optional<bool>, JsonError> optionalBool(const Json &object, std::string_view key);
std::expected<std::optional<std::int64_t>, JsonError> optionalInt(const Json &object, std::string_view key);
std::expected<std::optional<double>, JsonError> optionalDouble(const Json &object, std::string_view key);

// A single value (not a key) as a strict integer, string, ...
std::expected<std::int64_t, JsonError> asInt(const Json &value, std::string_view what);
std::expected<QString, JsonError> asString(const Json &value, std::string_view what);

// Fails unless the value is an object.
std::expected<void, JsonError> expectObject(const Json &value, std::string_view what);

} // namespace JsonRead

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// Creates a folder with its parents and makes it owner-only (0700), also when it
// already existed; an error text when that fails.
std::optional<QString> makePrivateFolder(const QString &path);

// Writes `bytes` to `path` atomically: the old file stays whole until the new one
// is complete on disk. The file is owner-only (0600), also when the one it
// replaces was not; a write into ~/.tessivane makes that folder owner-only too.
// Creates missing parent folders when asked.
std::expected<void, QString> writeFileAtomically(const QString &path, const QByteArray &bytes,
                                                 bool createParents = true);

// Pretty-printed JSON (two-space indent, UTF-8), written atomically.
std::expected<void, QString> writeJsonFile(const QString &path, const Json &json, bool createParents = true);

// Reads a whole file; nullopt when it does not exist, an error text when unreadable.
std::expected<std::optional<QByteArray>, QString> readFileIfExists(const QString &path);

// Test seam: runs just before the atomic write commits; returning false abandons it.
void setBeforeCommitHookForTesting(std::function<bool(const QString &path)> hook);

} // namespace tessivane
