/*
 * Mirrors a set of open updates and their notes between memory and a file of JSON lines. The
 * constructor replays the file into the maps; after that append, annotate and remove change the
 * maps first and then write matching lines. A failed write marks the journal damaged, and the next
 * change goes through compact, which rebuilds the file from the maps, so the maps must already be
 * right by then. Nothing here takes a lock, so calls that change the journal must not overlap.
 */
#include "Tessivane/telegram/UpdateJournal.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tessivane {

namespace {

// dump() without an indent stays on one line and escapes newlines inside strings, so a raw newline
// in the file can only end a record.
QByteArray lineOf(const Json &json)
{
    return QByteArray::fromStdString(json.dump()) + '\n';
}

std::optional<std::int64_t> senderOf(const TGUpdate &update)
{
    if (update.message && update.message->from)
        return update.message->from->id;
    if (update.callbackQuery)
        return update.callbackQuery->from.id;
    return std::nullopt;
}

} // namespace

UpdateJournal::UpdateJournal(QString path)
    : m_path(std::move(path))
{
    read();
}

UpdateJournal::~UpdateJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UpdateJournal::read()
{
    const auto bytes = readFileIfExists(m_path);
    if (!bytes || !*bytes)
        return;
    // A crash may have cut the last line short: the next append starts a line of its own.
    m_endsMidLine = !(*bytes)->isEmpty() && !(*bytes)->endsWith('\n');
    for (const QByteArray &text : (*bytes)->split('\n')) {
        if (text.trimmed().isEmpty())
            continue;
        // Counted before parsing, so unreadable lines count too: they push m_lines above what the
        // maps need, which lets compact see that there is something to clear out.
        ++m_lines;
        // A line cut short by a crash, or anything else that is not ours, is passed over.
        const Json line = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        if (line.is_discarded() || !line.is_object())
            continue;
        if (const auto handled = line.find("handled"); handled != line.end()) {
            if (!handled->is_number_integer())
                continue;
            const std::int64_t id = handled->get<std::int64_t>();
            m_open.erase(id);
            m_notes.erase(id);
            // A handled id raises the highest id even when its update line is no longer in the
            // file.
            m_highest = std::max(m_highest.value_or(id), id);
            continue;
        }
        if (const auto note = line.find("note"); note != line.end()) {
            const auto value = line.find("value");
            // A note counts only if its update was read earlier and is still open, so the order of
            // lines in the file matters.
            if (note->is_number_integer() && value != line.end() && m_open.contains(note->get<std::int64_t>()))
                m_notes.insert_or_assign(note->get<std::int64_t>(), *value);
            continue;
        }
        const auto update = line.find("update");
        if (update == line.end())
            continue;
        auto parsed = TGUpdate::fromJson(*update);
        if (!parsed)
            continue;
        const std::int64_t id = parsed->updateId;
        m_highest = std::max(m_highest.value_or(id), id);
        m_open.insert_or_assign(id, std::move(*parsed));
    }
}

bool UpdateJournal::openForAppend()
{
    if (m_fd >= 0)
        return true;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (const auto error = makePrivateFolder(folder)) {
        m_lastError = *error;
        return false;
    }
    // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a symbolic link
    // as the last part of the path, and a newly created file is limited to its owner.
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        noteFailure(errno);
        return false;
    }
    return true;
}

void UpdateJournal::noteFailure(int error)
{
    m_lastError = QStringLiteral("%1: %2").arg(m_path, QString::fromLocal8Bit(::strerror(error)));
}

bool UpdateJournal::write(const QByteArray &bytes)
{
    // What a failed write held is not on disk, and a line of it may be: the
    // next write puts the whole journal down again instead.
    const auto failed = [this] {
        m_damaged = true;
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return false;
    };
    if (!openForAppend())
        return failed();
    // Without this newline the first new record would be glued to the cut one, and the next read
    // would pass over both as a single unreadable line.
    if (m_endsMidLine) {
        if (const auto written = SafeFile::writeAll(m_fd, QByteArray(1, '\n')); !written) {
            noteFailure(written.error());
            return failed();
        }
        m_endsMidLine = false;
    }
    if (const auto written = SafeFile::writeAll(m_fd, bytes); !written) {
        noteFailure(written.error());
        return failed();
    }
    return true;
}

// With 1003 updates open the excess is 3. If two of them come from refused or unknown senders,
// those two go, plus the lowest id among the rest; without a check the three lowest ids go. The
// map is ordered by id, which is what makes the first entries the oldest. The final sort is needed
// because the two passes each start again from the lowest id.
std::vector<std::int64_t> UpdateJournal::overTheBound(const SenderCheck &allowed) const
{
    if (m_open.size() <= maxOpen)
        return {};
    const std::size_t excess = m_open.size() - maxOpen;
    std::vector<std::int64_t> dropped;
    // Strangers' updates first, oldest first; then the oldest of the rest.
    if (allowed) {
        for (const auto &[id, update] : m_open) {
            if (dropped.size() == excess)
                break;
            const auto sender = senderOf(update);
            if (!sender || !allowed(*sender))
                dropped.push_back(id);
        }
    }
    for (auto it = m_open.begin(); it != m_open.end() && dropped.size() < excess; ++it) {
        if (std::find(dropped.begin(), dropped.end(), it->first) == dropped.end())
            dropped.push_back(it->first);
    }
    std::sort(dropped.begin(), dropped.end());
    return dropped;
}

UpdateJournal::Appended UpdateJournal::append(const QList<TGUpdate> &updates, const SenderCheck &allowed)
{
    Appended appended;
    QByteArray bytes;
    for (const TGUpdate &update : updates) {
        bytes += lineOf(Json{{"update", update.toJson()}});
        ++m_lines;
        m_highest = std::max(m_highest.value_or(update.updateId), update.updateId);
        m_open.insert_or_assign(update.updateId, update);
    }
    appended.dropped = overTheBound(allowed);
    for (const std::int64_t id : appended.dropped) {
        m_open.erase(id);
        m_notes.erase(id);
        m_unkept.erase(id);
        // An update can arrive and be dropped in the same batch; its own line is already in bytes,
        // so this one cancels it on replay.
        bytes += lineOf(Json{{"handled", id}});
        ++m_lines;
    }
    if (bytes.isEmpty())
        return appended;
    appended.kept = m_damaged ? compact() : write(bytes);
    if (!appended.kept) {
        for (const TGUpdate &update : updates) {
            // Updates dropped just above are skipped, since m_unkept names only ones that are
            // still open.
            if (m_open.contains(update.updateId))
                m_unkept.insert(update.updateId);
        }
    }
    return appended;
}

std::optional<Json> UpdateJournal::noteOf(std::int64_t updateId) const
{
    const auto it = m_notes.find(updateId);
    return it == m_notes.end() ? std::nullopt : std::optional(it->second);
}

// The result tells whether the update was open, not whether the note reached the disk; a failed
// write shows in lastError() and leads to a full rewrite on the next change.
bool UpdateJournal::annotate(std::int64_t updateId, const Json &value)
{
    if (!m_open.contains(updateId))
        return false;
    m_notes.insert_or_assign(updateId, value);
    ++m_lines;
    if (m_damaged)
        (void)compact();
    else
        (void)write(lineOf(Json{{"note", updateId}, {"value", value}}));
    return true;
}

bool UpdateJournal::remove(std::int64_t updateId)
{
    if (m_open.erase(updateId) == 0)
        return false;
    m_notes.erase(updateId);
    m_unkept.erase(updateId);
    ++m_lines;
    // A journal that missed a write is put down whole instead. If that fails
    // too, the update is only handed out again after a crash.
    if (m_damaged)
        (void)compact();
    else
        (void)write(lineOf(Json{{"handled", updateId}}));
    return true;
}

// With 10 open updates and 3 notes the limit is 2 * 13 + 512 = 538, so the rewrite comes at 539
// lines. The constant keeps a nearly empty journal from being rewritten every few updates.
void UpdateJournal::compactIfGrown()
{
    if (m_lines > 2 * (m_open.size() + m_notes.size()) + 512)
        compact();
}

bool UpdateJournal::compact()
{
    // Each open update and each note needs at least one line, so equal counts mean the file holds
    // nothing else: 5 updates and 2 notes in 7 lines need no rewrite.
    if (m_lines == m_open.size() + m_notes.size() && !m_damaged)
        return true;
    QByteArray bytes;
    // Each update goes before its note, because read() ignores a note whose update is not open
    // yet.
    for (const auto &[id, update] : m_open) {
        bytes += lineOf(Json{{"update", update.toJson()}});
        if (const auto note = m_notes.find(id); note != m_notes.end())
            bytes += lineOf(Json{{"note", id}, {"value", note->second}});
    }
    if (bytes.isEmpty() && !QFileInfo::exists(m_path)) {
        m_lines = 0;
        m_damaged = false;
        return true;
    }
    // Replaced whole: a crash leaves the old journal or the new one.
    if (const auto written = writeFileAtomically(m_path, bytes, true); !written) {
        m_lastError = QStringLiteral("%1: %2").arg(m_path, written.error());
        m_damaged = true;
        return false;
    }
    // The descriptor still refers to the replaced file, so appends through it would miss the new
    // one; the next write opens the path again.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_endsMidLine = false;
    m_lines = m_open.size() + m_notes.size();
    m_damaged = false;
    m_unkept.clear();
    return true;
}

} // namespace tessivane
