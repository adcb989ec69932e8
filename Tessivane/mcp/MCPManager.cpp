/*
 * Edits the "mcpServers" object of the user's ~/.claude.json while keeping the file's other
 * settings. Each change is a callback handed to update(), which reads the file, applies the
 * callback to the server table, encodes the result, checks that the disk still holds what was
 * read, makes the one-time backup and writes. Plain lookups go through readGlobalConfig(), which
 * treats an unusable file as empty, whereas update() refuses such a file. Nothing is cached
 * between calls, and failures come back as MCPManagerError values.
 */
#include "Tessivane/mcp/MCPManager.h"

#include "Tessivane/base/Paths.h"

#include <QFileInfo>

#include <functional>
#include <optional>

namespace tessivane {

QString MCPManagerError::description() const
{
    switch (kind) {
    case Kind::unreadable:
        return QStringLiteral("~/.claude.json could not be read (%1); it was left unchanged.").arg(detail);
    case Kind::notAnObject:
        return QStringLiteral("~/.claude.json is not a valid JSON object; it was left unchanged. "
                              "Fix or remove the file and try again.");
    case Kind::changedMeanwhile:
        return QStringLiteral("~/.claude.json kept changing while it was being updated; it was left unchanged. "
                              "Try again.");
    case Kind::encodingFailed:
        return QStringLiteral("The configuration could not be encoded (%1).").arg(detail);
    case Kind::writeFailed:
        return QStringLiteral("~/.claude.json could not be written (%1).").arg(detail);
    case Kind::backupFailed:
        return QStringLiteral("~/.claude.json was left unchanged: its backup could not be written (%1).").arg(detail);
    case Kind::notAServer:
        return QStringLiteral("The server's entry is not a JSON object; ~/.claude.json was left unchanged.");
    }
    // Reached only by a value outside the listed kinds. Leaving out a default case lets the
    // compiler warn when a new kind is not handled.
    return {};
}

namespace {

// The file as last read: its bytes (nullopt when it does not exist) and its object.
struct Snapshot {
    std::optional<QByteArray> bytes;
    // update() moves this out to edit it; the bytes stay behind for the comparison and the backup.
    Json config;
};

std::expected<Snapshot, MCPManagerError> readForUpdate(const FileSystemAccessing &fileSystem, const QString &path)
{
    // A missing file is a normal start: the first change creates it from an empty object.
    if (!fileSystem.fileExists(path))
        return Snapshot{std::nullopt, Json::object()};
    auto data = fileSystem.readData(path);
    if (!data)
        return std::unexpected(MCPManagerError{MCPManagerError::Kind::unreadable, data.error()});
    // A file we cannot make sense of holds the user's other settings: never replace it.
    auto parsed = JsonRead::parse(*data);
    if (!parsed || !parsed->is_object())
        return std::unexpected(MCPManagerError{MCPManagerError::Kind::notAnObject, {}});
    return Snapshot{std::move(*data), std::move(*parsed)};
}

// Whether the file still holds what we read, so our write does not drop another
// program's change (Claude's own tools rewrite this file often).
bool unchangedSince(const FileSystemAccessing &fileSystem, const QString &path, const Snapshot &snapshot)
{
    const bool exists = fileSystem.fileExists(path);
    // If there was no file at the read, one that has appeared since counts as a change.
    if (!snapshot.bytes)
        return !exists;
    if (!exists)
        return false;
    const auto now = fileSystem.readData(path);
    // Compares content, not timestamps, so a rewrite with identical bytes is no conflict. A failed
    // read counts as changed; the next attempt then reports the cause if it persists.
    return now && *now == *snapshot.bytes;
}

constexpr int kUpdateAttempts = 3;

// The user's file as it was before this app first changed it, kept once so a
// change can always be undone by hand. It can hold API keys: owner-only.
std::expected<void, MCPManagerError> ensureBackup(const Snapshot &snapshot)
{
    const QString path = MCPManager::backupPath();
    // exists() follows links and is false for a dangling one, hence the separate link test.
    // Whatever already stands at the path is left alone.
    if (!snapshot.bytes || QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return {};
    if (auto written = writeFileAtomically(path, *snapshot.bytes); !written)
        return std::unexpected(MCPManagerError{MCPManagerError::Kind::backupFailed, written.error()});
    return {};
}

} // namespace

MCPManager::MCPManager(std::shared_ptr<FileSystemAccessing> fileSystem, QObject *parent)
    : QObject(parent)
    , m_fileSystem(fileSystem ? std::move(fileSystem) : std::make_shared<RealFileSystem>())
{
}

// For lookups only. The empty object returned for an unreadable or malformed file must not be
// written back, or the user's settings would be lost; update() uses readForUpdate() for that
// reason.
Json MCPManager::readGlobalConfig() const
{
    const QString path = Paths::claudeGlobalConfig();
    if (!m_fileSystem->fileExists(path))
        return Json::object();
    const auto data = m_fileSystem->readData(path);
    if (!data)
        return Json::object();
    auto parsed = JsonRead::parse(*data);
    if (!parsed || !parsed->is_object())
        return Json::object();
    return std::move(*parsed);
}

std::expected<void, MCPManagerError> MCPManager::addServer(const QString &name, const MCPServerEntry &entry)
{
    const std::string key = name.toStdString();
    return update([&](Json &servers) {
        Json stored = Json::object();
        // An existing entry that is not an object has nothing to merge and is replaced entirely.
        if (auto existing = servers.find(key); existing != servers.end() && existing->is_object()) {
            // Keep what the entry does not model; its six fields are replaced as a whole.
            stored = *existing;
            // Erasing first keeps old values from lingering when toJson() leaves a field out. If
            // "args" is modelled, {"args":["x"],"extra":1} updated by an entry without arguments
            // keeps "extra" but loses "args".
            for (const char *modelled : MCPServerEntry::modelledKeys())
                stored.erase(modelled);
        }
        // Kept in a variable because items() only refers to the object, which has to outlive the
        // loop.
        const Json encoded = entry.toJson();
        for (const auto &[member, value] : encoded.items())
            stored[member] = value;
        servers[key] = std::move(stored);
    });
}

// Removing an unknown name succeeds as well, and still rewrites the file.
std::expected<void, MCPManagerError> MCPManager::removeServer(const QString &name)
{
    const std::string key = name.toStdString();
    return update([&](Json &servers) { servers.erase(key); });
}

// Stores the entry exactly as given, without addServer's merge, so one obtained from takeServer
// can be put back unchanged.
std::expected<void, MCPManagerError> MCPManager::addServerEntry(const QString &name, const Json &entry)
{
    if (!entry.is_object())
        return std::unexpected(MCPManagerError{MCPManagerError::Kind::notAServer, {}});
    const std::string key = name.toStdString();
    return update([&](Json &servers) { servers[key] = entry; });
}

// Gives nullopt both for an unknown name and for a configuration that cannot be read.
std::optional<Json> MCPManager::serverEntry(const QString &name) const
{
    const Json config = readGlobalConfig();
    const auto servers = config.find("mcpServers");
    if (servers == config.end() || !servers->is_object())
        return std::nullopt;
    const auto entry = servers->find(name.toStdString());
    if (entry == servers->end())
        return std::nullopt;
    return *entry;
}

// An error means the removal did not go through; a nullopt inside a success means there was no
// such server. The entry is handed out only after the write succeeded.
std::expected<std::optional<Json>, MCPManagerError> MCPManager::takeServer(const QString &name)
{
    const std::string key = name.toStdString();
    std::optional<Json> taken;
    auto removed = update([&](Json &servers) {
        // Runs again when the file changed meanwhile: only the last run counts.
        taken.reset();
        if (auto existing = servers.find(key); existing != servers.end()) {
            taken = *existing;
            servers.erase(existing);
        }
    });
    if (!removed)
        return std::unexpected(removed.error());
    return taken;
}

QString MCPManager::backupPath()
{
    return Paths::tessivaneDir() + QStringLiteral("/claude.json.backup");
}

// The callback may run up to three times, each time on a freshly read table, so anything it
// changes outside its argument has to be reset at its start.
std::expected<void, MCPManagerError> MCPManager::update(const std::function<void(Json &servers)> &change)
{
    const QString path = Paths::claudeGlobalConfig();
    for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
        auto snapshot = readForUpdate(*m_fileSystem, path);
        if (!snapshot)
            return std::unexpected(snapshot.error());

        Json config = std::move(snapshot->config);
        auto servers = config.find("mcpServers");
        // A missing "mcpServers", or one that is not an object, becomes an empty table.
        Json table = servers != config.end() && servers->is_object() ? std::move(*servers) : Json::object();
        change(table);
        config["mcpServers"] = std::move(table);

        // Encoded before anything is written, so a failure here leaves both the file and the
        // backup untouched.
        auto text = serialize(config);
        if (!text)
            return std::unexpected(text.error());

        // Starts over from a new read, so the change is applied on top of the other program's
        // version.
        if (!unchangedSince(*m_fileSystem, path, *snapshot))
            continue;
        // Comes after the check, so the backup matches the file about to be replaced, and before
        // the write, so no change is made without one.
        if (auto backedUp = ensureBackup(*snapshot); !backedUp)
            return std::unexpected(backedUp.error());
        if (auto written = m_fileSystem->writeData(*text, path); !written)
            return std::unexpected(MCPManagerError{MCPManagerError::Kind::writeFailed, written.error()});
        return {};
    }
    return std::unexpected(MCPManagerError{MCPManagerError::Kind::changedMeanwhile, {}});
}

std::expected<QByteArray, MCPManagerError> MCPManager::serialize(const Json &config)
{
    // nlohmann::json keeps object members in a std::map, so converting sorts every
    // object's members by name (byte order).
    const nlohmann::json sorted(config);
    std::string text;
    try {
        // Indents by two spaces and leaves non-ASCII text as UTF-8. The strict handler throws on
        // invalid UTF-8 instead of altering it, and the catch turns that into encodingFailed.
        text = sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception &e) {
        return std::unexpected(MCPManagerError{MCPManagerError::Kind::encodingFailed, QString::fromUtf8(e.what())});
    }
    // JSON text holds "/" only inside strings; each one is written escaped.
    QByteArray bytes;
    // The extra 64 bytes are only a guess at the room for escapes and the final newline; append()
    // grows the array when there are more.
    bytes.reserve(qsizetype(text.size()) + 64);
    for (char c : text) {
        // The value /usr/bin becomes \/usr\/bin, which JSON parsers read back as the same string.
        if (c == '/')
            bytes.append("\\/");
        else
            bytes.append(c);
    }
    bytes.append('\n');
    return bytes;
}

} // namespace tessivane
