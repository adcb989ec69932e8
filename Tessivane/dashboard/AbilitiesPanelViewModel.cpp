#include "Tessivane/dashboard/AbilitiesPanelViewModel.h"

#include "Tessivane/ui/Icons.h"

#include <QColor>
#include <QSet>

#include <bit>

namespace tessivane {

namespace {

constexpr std::uint64_t kDefaultColour = 0x6B7280;

QString iconFor(const DiscoveredMCP &server)
{
    // A catalogue symbol our icon set lacks falls back like a server without one.
    if (server.icon && !Icons::filePath(*server.icon).isEmpty())
        return *server.icon;
    return server.transport == MCPTransport::stdio ? QStringLiteral("terminal.fill") : QStringLiteral("globe");
}

QColor colourFor(const DiscoveredMCP &server)
{
    const std::uint64_t rgb = server.brandColor.value_or(kDefaultColour);
    return QColor(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF));
}

// Entries that come from a project or another app run only once the user has seen them.
bool needsConfirmation(const DiscoveredMCP &server)
{
    return !server.sources.isEmpty()
        && (server.sources.first() == MCPConfigSource::projectMCPFile
            || server.sources.first() == MCPConfigSource::claudeDesktop);
}

} // namespace

AbilitiesPanelViewModel::AbilitiesPanelViewModel(const QString &projectDir, bool isRunning, QObject *parent)
    : QObject(parent)
    , m_projectDir(projectDir.isEmpty() ? std::nullopt : std::optional(projectDir))
    , m_running(isRunning)
{
}

void AbilitiesPanelViewModel::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    Q_EMIT changed();
}

void AbilitiesPanelViewModel::scan()
{
    // A switch shows what ~/.claude.json holds now.
    QSet<QString> enabled;
    const Json config = m_manager.readGlobalConfig();
    if (const auto servers = config.find("mcpServers"); servers != config.end() && servers->is_object()) {
        for (const auto &[name, entry] : servers->items())
            enabled.insert(QString::fromStdString(name));
    }
    m_servers = m_scanner.scan(m_projectDir, enabled);

    // Servers switched off here and listed nowhere else stay as switched-off cards.
    QSet<QString> listed;
    for (const DiscoveredMCP &server : std::as_const(m_servers))
        listed.insert(server.id);
    for (const auto &[name, entry] : m_switchedOff.entries()) {
        if (listed.contains(name))
            continue;
        if (auto server = MCPScanner::describeServer(name, entry, {}, false))
            m_servers.append(std::move(*server));
    }
    MCPScanner::sortForDisplay(m_servers);
    Q_EMIT changed();
}

DiscoveredMCP *AbilitiesPanelViewModel::find(const QString &id)
{
    for (DiscoveredMCP &server : m_servers) {
        if (server.id == id)
            return &server;
    }
    return nullptr;
}

void AbilitiesPanelViewModel::setEnabled(const QString &id, bool on)
{
    const DiscoveredMCP *server = find(id);
    if (!server)
        return;
    if (!on)
        return disable(id);

    // Switching on again restores the entry exactly as it was switched off.
    if (const auto kept = m_switchedOff.entry(id))
        return enable(id, *kept);
    if (needsConfirmation(*server)) {
        m_pending = PendingEnable{server->id, server->displayName, server->sources.first(), server->rawEntry};
        Q_EMIT changed();
        return;
    }
    enable(id, server->rawEntry);
}

QVariantMap AbilitiesPanelViewModel::confirmation() const
{
    if (!m_pending)
        return {};
    QString commandLine = QStringLiteral("MCP server");
    QStringList environmentKeys;
    if (const auto entry = MCPServerEntry::fromJson(m_pending->entry)) {
        commandLine = MCPScanner::describeEntry(*entry);
        if (entry->env)
            environmentKeys = entry->env->keys();
    }
    return {{QStringLiteral("id"), m_pending->id},
            {QStringLiteral("displayName"), m_pending->displayName},
            {QStringLiteral("source"), rawValue(m_pending->source)},
            {QStringLiteral("commandLine"), commandLine},
            {QStringLiteral("environmentKeys"), environmentKeys}};
}

void AbilitiesPanelViewModel::confirmEnable()
{
    if (!m_pending)
        return;
    const PendingEnable pending = std::move(*m_pending);
    m_pending.reset();
    if (!find(pending.id)) {
        Q_EMIT changed();
        return;
    }
    enable(pending.id, pending.entry);
}

void AbilitiesPanelViewModel::cancelEnable()
{
    if (!m_pending)
        return;
    m_pending.reset();
    Q_EMIT changed();
}

void AbilitiesPanelViewModel::enable(const QString &id, const Json &entry)
{
    if (auto added = m_manager.addServerEntry(id, entry); !added)
        return failed(added.error().description());
    // Back in ~/.claude.json: the kept copy has done its work.
    m_switchedOff.remove(id);
    saved(id, true);
}

void AbilitiesPanelViewModel::disable(const QString &id)
{
    const std::optional<Json> before = m_switchedOff.entry(id);
    const std::optional<Json> current = m_manager.serverEntry(id);
    // Kept first, so the entry is never only in memory.
    if (current) {
        if (auto kept = m_switchedOff.put(id, *current); !kept)
            return failed(QStringLiteral("the entry could not be kept for switching on again (%1).").arg(kept.error()));
    }
    auto taken = m_manager.takeServer(id);
    if (!taken) {
        if (current)
            before ? m_switchedOff.put(id, *before) : m_switchedOff.remove(id);
        return failed(taken.error().description());
    }
    // Another program may have changed the entry between our read and the removal.
    if (*taken && *taken != current)
        m_switchedOff.put(id, **taken);
    saved(id, false);
}

void AbilitiesPanelViewModel::saved(const QString &id, bool on)
{
    m_saveError.reset();
    if (DiscoveredMCP *server = find(id))
        server->isEnabledForBot = on;
    if (m_running)
        m_restartBanner = true;
    Q_EMIT changed();
}

void AbilitiesPanelViewModel::failed(const QString &description)
{
    m_saveError = QStringLiteral("Failed to save: ") + description;
    Q_EMIT changed();
}

void AbilitiesPanelViewModel::selectCategory(const QString &title)
{
    m_selectedCategory = title.isEmpty() ? std::nullopt : fromRawValue<MCPCategory>(title);
    Q_EMIT changed();
}

QString AbilitiesPanelViewModel::selectedCategory() const
{
    return m_selectedCategory ? rawValue(*m_selectedCategory) : QString();
}

QList<DiscoveredMCP> AbilitiesPanelViewModel::filteredServers() const
{
    if (!m_selectedCategory)
        return m_servers;
    QList<DiscoveredMCP> filtered;
    for (const DiscoveredMCP &server : m_servers) {
        if (server.category == m_selectedCategory)
            filtered.append(server);
    }
    return filtered;
}

QVariantList AbilitiesPanelViewModel::cards() const
{
    QVariantList cards;
    for (const DiscoveredMCP &server : filteredServers()) {
        QStringList sources;
        for (MCPConfigSource source : server.sources)
            sources << rawValue(source);
        cards.append(QVariantMap{{QStringLiteral("id"), server.id},
                                 {QStringLiteral("displayName"), server.displayName},
                                 {QStringLiteral("tagline"), server.tagline.value_or(QString())},
                                 {QStringLiteral("description"), server.description.value_or(QString())},
                                 {QStringLiteral("icon"), iconFor(server)},
                                 {QStringLiteral("colour"), colourFor(server)},
                                 {QStringLiteral("sources"), sources},
                                 {QStringLiteral("transport"), rawValue(server.transport).toUpper()},
                                 {QStringLiteral("isKnown"), server.isKnown},
                                 {QStringLiteral("isEnabled"), server.isEnabledForBot}});
    }
    return cards;
}

QStringList AbilitiesPanelViewModel::categories() const
{
    QStringList titles;
    for (MCPCategory category : allMCPCategories) {
        for (const DiscoveredMCP &server : m_servers) {
            if (server.category == category) {
                titles << rawValue(category);
                break;
            }
        }
    }
    return titles;
}

QString AbilitiesPanelViewModel::countLine() const
{
    unsigned sources = 0;
    for (const DiscoveredMCP &server : m_servers) {
        for (MCPConfigSource source : server.sources)
            sources |= 1u << unsigned(source);
    }
    return QStringLiteral("Found %1 abilities across %2 config files")
        .arg(m_servers.size())
        .arg(std::popcount(sources));
}

} // namespace tessivane
