#include "Tessivane/telegram/UpdateJournal.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace tessivane {

namespace {

QByteArray lineOf(const Json &json)
{
    return QByteArray::fromStdString(json.dump()) + '\n';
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
            m_highest = std::max(m_highest.value_or(id), id);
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
    if (makePrivateFolder(folder))
        return false;
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return m_fd >= 0;
}

void UpdateJournal::write(const QByteArray &bytes)
{
    // A failed write only means these updates are not handed out again after a
    // crash; polling goes on.
    if (!openForAppend())
        return;
    if (m_endsMidLine) {
        if (!SafeFile::writeAll(m_fd, QByteArray(1, '\n')))
            return;
        m_endsMidLine = false;
    }
    (void)SafeFile::writeAll(m_fd, bytes);
}

std::vector<std::int64_t> UpdateJournal::append(const QList<TGUpdate> &updates)
{
    QByteArray bytes;
    for (const TGUpdate &update : updates) {
        bytes += lineOf(Json{{"update", update.toJson()}});
        ++m_lines;
        m_highest = std::max(m_highest.value_or(update.updateId), update.updateId);
        m_open.insert_or_assign(update.updateId, update);
    }
    std::vector<std::int64_t> dropped;
    while (m_open.size() > maxOpen) {
        const std::int64_t oldest = m_open.begin()->first;
        m_open.erase(m_open.begin());
        bytes += lineOf(Json{{"handled", oldest}});
        ++m_lines;
        dropped.push_back(oldest);
    }
    if (!bytes.isEmpty())
        write(bytes);
    return dropped;
}

bool UpdateJournal::remove(std::int64_t updateId)
{
    if (m_open.erase(updateId) == 0)
        return false;
    ++m_lines;
    write(lineOf(Json{{"handled", updateId}}));
    return true;
}

void UpdateJournal::compactIfGrown()
{
    if (m_lines > 2 * m_open.size() + 512)
        compact();
}

void UpdateJournal::compact()
{
    if (m_lines == m_open.size())
        return;
    QByteArray bytes;
    for (const auto &[id, update] : m_open)
        bytes += lineOf(Json{{"update", update.toJson()}});
    if (bytes.isEmpty() && !QFileInfo::exists(m_path)) {
        m_lines = 0;
        return;
    }
    // Replaced whole: a crash leaves the old journal or the new one.
    if (!writeFileAtomically(m_path, bytes, true))
        return;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_endsMidLine = false;
    m_lines = m_open.size();
}

} // namespace tessivane
