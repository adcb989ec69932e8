/*
 * Parses JSON under limits on depth and value count, reads typed fields with errors that name the
 * key, and replaces files whole. The typed readers share two templates, one for required and one
 * for optional keys, and differ in the small converter they pass. writeJsonFile() turns a value
 * into text and gives it to writeFileAtomically(), which sets private permissions, fills a
 * temporary file and puts it in the target's place on commit. Failures are returned as
 * std::expected errors.
 */
#include "Tessivane/base/JsonFile.h"

#include "Tessivane/base/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/stat.h>

namespace tessivane {

namespace JsonRead {

namespace {

QString keyName(std::string_view key)
{
    // A string_view need not end in a zero byte, so its length is passed along.
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

JsonError missing(std::string_view key)
{
    return {QStringLiteral("key \"%1\" is missing").arg(keyName(key))};
}

JsonError wrongType(std::string_view key, const char *expected)
{
    return {QStringLiteral("key \"%1\" is not %2").arg(keyName(key), QString::fromLatin1(expected))};
}

// Null covers three cases: the value is not an object, the key is absent, or the key holds JSON
// null. required() therefore reports all three as missing, and optional() treats all three as
// empty.
const Json *find(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<std::int64_t> strictInt(const Json &value)
{
    // is_number_integer() is true for unsigned values as well, and those above the signed maximum
    // would wrap in this get(), so they go to the branch below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_float()) {
        // The library reads an integer too long for 64 bits as a float, so 18446744073709551616
        // arrives here and is refused by the upper bound.
        const double d = value.get<double>();
        // 2^63 is the first double past the range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return std::int64_t(d);
    }
    return std::nullopt;
}

// The caller names T, which cannot be deduced from the arguments. `convert` returns an optional,
// and an empty one means the value has the wrong type.
template<typename T, typename Convert>
std::expected<T, JsonError> required(const Json &object, std::string_view key, const char *typeName, Convert convert)
{
    const Json *value = find(object, key);
    if (!value)
        return std::unexpected(missing(key));
    auto converted = convert(*value);
    if (!converted)
        return std::unexpected(wrongType(key, typeName));
    return *converted;
}

// Absence succeeds but a wrong type is still an error: for key "n", {} and {"n": null} give an
// empty optional, while {"n": "5"} fails as an integer.
template<typename T, typename Convert>
std::expected<std::optional<T>, JsonError> optional(const Json &object, std::string_view key, const char *typeName,
                                                    Convert convert)
{
    const Json *value = find(object, key);
    if (!value)
        return std::optional<T>();
    auto converted = convert(*value);
    if (!converted)
        return std::unexpected(wrongType(key, typeName));
    return std::optional<T>(*converted);
}

std::optional<QString> toString(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get_ref<const std::string &>());
}

std::optional<bool> toBool(const Json &value)
{
    if (!value.is_boolean())
        return std::nullopt;
    return value.get<bool>();
}

std::optional<double> toDouble(const Json &value)
{
    // Integers pass too, though those beyond 2^53 may be rounded in the double.
    if (!value.is_number())
        return std::nullopt;
    return value.get<double>();
}

} // namespace

namespace {

// Builds the value as the library's own reader does, but stops at the first
// array or object that would open deeper than kMaxDepth, and at the first
// value or key past `maxValues`.
class DepthLimitedSax {
public:
    // The false tells the library's builder not to throw; its parse_error() then returns false,
    // which ends the parse.
    explicit DepthLimitedSax(Json &result, std::size_t maxValues = std::numeric_limits<std::size_t>::max())
        : m_dom(result, false)
        , m_maxValues(maxValues)
    {
    }

    bool tooDeep() const { return m_tooDeep; }
    bool tooMany() const { return m_tooMany; }

    // Events that add a value or key are counted before they are forwarded. At the limit the &&
    // returns false without calling the builder, and a false return makes sax_parse() stop.
    bool null() { return counted() && m_dom.null(); }
    bool boolean(bool value) { return counted() && m_dom.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return counted() && m_dom.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return counted() && m_dom.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        return counted() && m_dom.number_float(value, text);
    }
    bool string(Json::string_t &value) { return counted() && m_dom.string(value); }
    bool binary(Json::binary_t &value) { return counted() && m_dom.binary(value); }
    bool start_object(std::size_t size) { return counted() && open() && m_dom.start_object(size); }
    // Keys use up the allowance as well: {"a": 1} counts three, for the object, the key and the
    // number.
    bool key(Json::string_t &value) { return counted() && m_dom.key(value); }
    // Closing gives the level back, so siblings do not add up: [[], []] reaches depth 2, not 3.
    bool end_object() { --m_depth; return m_dom.end_object(); }
    bool start_array(std::size_t size) { return counted() && open() && m_dom.start_array(size); }
    bool end_array() { --m_depth; return m_dom.end_array(); }
    template<class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &error)
    {
        return m_dom.parse_error(position, token, error);
    }

private:
    bool open()
    {
        if (++m_depth > kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        return true;
    }
    bool counted()
    {
        if (++m_values > m_maxValues) {
            m_tooMany = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    int m_depth = 0;
    bool m_tooDeep = false;
    std::size_t m_values = 0;
    std::size_t m_maxValues;
    bool m_tooMany = false;
};

} // namespace

std::expected<Json, JsonError> parse(const QByteArray &bytes)
{
    // The counter cannot exceed the largest size_t, which leaves depth as the limit in effect.
    return parse(bytes, std::numeric_limits<std::size_t>::max());
}

std::expected<Json, JsonError> parse(const QByteArray &bytes, std::size_t maxValues)
{
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    Json json;
    DepthLimitedSax sax(json, maxValues);
    // The final true asks for the whole input to be one JSON value, so text left over after it
    // fails the parse.
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
    // The limits are looked at before `parsed`, because stopping at one also makes sax_parse()
    // return false and would be reported as invalid JSON.
    if (sax.tooDeep())
        return std::unexpected(
            JsonError{QStringLiteral("the data is nested deeper than %1 levels").arg(kMaxDepth), true});
    if (sax.tooMany())
        return std::unexpected(JsonError{QStringLiteral("the data holds more than %1 values").arg(maxValues)});
    if (!parsed || json.is_discarded())
        return std::unexpected(JsonError{QStringLiteral("the data is not valid JSON")});
    return json;
}

std::expected<QString, JsonError> requiredString(const Json &object, std::string_view key)
{
    // The type name completes the message, as in: key "id" is not a string.
    return required<QString>(object, key, "a string", toString);
}

std::expected<bool, JsonError> requiredBool(const Json &object, std::string_view key)
{
    return required<bool>(object, key, "a boolean", toBool);
}

std::expected<std::int64_t, JsonError> requiredInt(const Json &object, std::string_view key)
{
    return required<std::int64_t>(object, key, "an integer", strictInt);
}

std::expected<double, JsonError> requiredDouble(const Json &object, std::string_view key)
{
    return required<double>(object, key, "a number", toDouble);
}

std::expected<std::optional<QString>, JsonError> optionalString(const Json &object, std::string_view key)
{
    return optional<QString>(object, key, "a string", toString);
}

std::expected<std::optional<bool>, JsonError> optionalBool(const Json &object, std::string_view key)
{
    return optional<bool>(object, key, "a boolean", toBool);
}

std::expected<std::optional<std::int64_t>, JsonError> optionalInt(const Json &object, std::string_view key)
{
    return optional<std::int64_t>(object, key, "an integer", strictInt);
}

std::expected<std::optional<double>, JsonError> optionalDouble(const Json &object, std::string_view key)
{
    return optional<double>(object, key, "a number", toDouble);
}

// Checks a value already in hand, so there is no key to look up; `what` becomes the start of the
// message.
std::expected<std::int64_t, JsonError> asInt(const Json &value, std::string_view what)
{
    if (auto v = strictInt(value))
        return *v;
    return std::unexpected(JsonError{QStringLiteral("%1 is not an integer").arg(keyName(what))});
}

std::expected<QString, JsonError> asString(const Json &value, std::string_view what)
{
    if (auto v = toString(value))
        return *v;
    return std::unexpected(JsonError{QStringLiteral("%1 is not a string").arg(keyName(what))});
}

std::expected<void, JsonError> expectObject(const Json &value, std::string_view what)
{
    if (value.is_object())
        return {};
    return std::unexpected(JsonError{QStringLiteral("%1 is not an object").arg(keyName(what))});
}

} // namespace JsonRead

namespace {
std::function<bool(const QString &)> &beforeCommitHook()
{
    // A static inside the function is built on first use, whatever order other globals start in.
    // It begins empty, which means no hook.
    static std::function<bool(const QString &)> hook;
    return hook;
}
} // namespace

void setBeforeCommitHookForTesting(std::function<bool(const QString &path)> hook)
{
    beforeCommitHook() = std::move(hook);
}

std::optional<QString> makePrivateFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return QStringLiteral("could not create folder %1").arg(path);
    // mkpath() also succeeds for a folder that exists, perhaps with a looser mode, so the mode is
    // set each time. Parent folders made on the way keep the mode they were given.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

namespace {

bool liesUnder(const QString &path, const QString &folder)
{
    // The added slash keeps out siblings that begin alike: /a/.tessivane2/x is not under
    // /a/.tessivane. Both paths must be cleaned beforehand, as this compares text.
    return path.startsWith(folder + u'/');
}

} // namespace

std::expected<void, QString> writeFileAtomically(const QString &path, const QByteArray &bytes, bool createParents)
{
    // Our stores live in ~/.tessivane, which only its owner may enter, whoever made it first.
    const QString home = QDir::cleanPath(Paths::tessivaneDir());
    // Cleaning resolves "..", so a path such as <home>/../notes.json is not taken for one inside.
    // Symbolic links are not followed.
    if (liesUnder(QDir::cleanPath(QFileInfo(path).absoluteFilePath()), home)) {
        // Without createParents a missing home folder is not made here, and opening the file below
        // then fails.
        if (createParents || QFileInfo(home).isDir()) {
            if (const auto failed = makePrivateFolder(home))
                return std::unexpected(*failed);
        }
    }
    if (createParents) {
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            return std::unexpected(QStringLiteral("could not create folder %1").arg(parent));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return std::unexpected(file.errorString());
    // Chats, users, sessions and settings are their owner's alone; the new file
    // would otherwise take the old one's looser mode.
    if (::fchmod(file.handle(), 0600) != 0) {
        // The message is taken before cancelWriting(), whose own system calls could change errno.
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return std::unexpected(error);
    }
    // QSaveFile buffers, so a full count here does not prove the bytes reached the disk; commit()
    // reports a flush that failed.
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return std::unexpected(error);
    }
    // The hook runs between the write and the replacement, so when it returns false the old file
    // stays as it was.
    if (auto &hook = beforeCommitHook(); hook && !hook(path)) {
        file.cancelWriting();
        return std::unexpected(QStringLiteral("write abandoned"));
    }
    if (!file.commit())
        return std::unexpected(file.errorString());
    return {};
}

std::expected<void, QString> writeJsonFile(const QString &path, const Json &json, bool createParents)
{
    std::string text;
    try {
        // Indents by two spaces and keeps non-ASCII text as UTF-8. With strict, a string that is
        // not valid UTF-8 throws, so such a value is refused before the file is touched.
        text = json.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected(QString::fromUtf8(e.what()));
    }
    text.push_back('\n');
    return writeFileAtomically(path, QByteArray::fromStdString(text), createParents);
}

std::expected<std::optional<QByteArray>, QString> readFileIfExists(const QString &path)
{
    QFile file(path);
    // A missing file is a success without bytes, distinct from an empty file, whose optional holds
    // an empty array.
    if (!file.exists())
        return std::optional<QByteArray>();
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(file.errorString());
    return std::optional<QByteArray>(file.readAll());
}

} // namespace tessivane
