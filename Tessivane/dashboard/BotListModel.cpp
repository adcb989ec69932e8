/*
 * Mirrors the bot manager's state as a flat list of plain row values for a view. The manager's
 * change signals all lead to one refresh, which builds a complete new snapshot and turns its
 * difference from the stored rows into removals, row changes and insertions, or a full reset when
 * the order differs. Reads are answered from the stored rows, so a view sees the state of the last
 * refresh rather than the manager's live state. Labels, colours and folder names are worked out
 * from those rows on each read.
 */
#include "Tessivane/dashboard/BotListModel.h"

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/fleet/BotManager.h"

#include <QSet>

namespace tessivane {

// Known ids are decided by the enum; other ids fall back to a case-sensitive search for a family
// name. Whatever matches neither, an empty id included, is labelled "Sonnet".
QString BotListModel::modelLabel(const QString &model)
{
    if (const auto known = fromRawValue<ClaudeModel>(model)) {
        switch (*known) {
        case ClaudeModel::haiku:
            return QStringLiteral("Haiku");
        case ClaudeModel::sonnet:
        case ClaudeModel::sonnet46:
            return QStringLiteral("Sonnet");
        case ClaudeModel::opus:
        case ClaudeModel::opus46:
            return QStringLiteral("Opus");
        }
    }
    if (model.contains(QLatin1String("haiku")))
        return QStringLiteral("Haiku");
    if (model.contains(QLatin1String("opus")))
        return QStringLiteral("Opus");
    return QStringLiteral("Sonnet");
}

// Goes by substring alone, without the enum lookup of modelLabel, and tests "haiku" before "opus".
// Any other id gets the brand colour.
QColor BotListModel::modelColor(const QString &model)
{
    if (model.contains(QLatin1String("haiku")))
        return QColor::fromRgba(kHaikuColor);
    if (model.contains(QLatin1String("opus")))
        return QColor::fromRgba(kOpusColor);
    return QColor::fromRgba(kBrandColor);
}

// Only a truly empty name is replaced; a name of spaces is shown as it is.
QString BotListModel::displayName(const QString &name)
{
    return name.isEmpty() ? QStringLiteral("Unnamed Bot") : name;
}

QString BotListModel::folderName(const QString &projectDir)
{
    if (projectDir.isEmpty())
        return QStringLiteral("No project");
    // The last component of the path read as a file path: trailing separators don't count.
    qsizetype end = projectDir.size();
    // For "/work/bot/" end moves from 10 to 9, the last separator before it is at 5, so start is 6
    // and the result is "bot".
    while (end > 0 && projectDir[end - 1] == u'/')
        --end;
    // The path held nothing but separators, so it is the root.
    if (end == 0)
        return QStringLiteral("/");
    // Without a separator lastIndexOf gives -1, which makes start 0 and keeps the whole name.
    const qsizetype start = projectDir.lastIndexOf(u'/', end - 1) + 1;
    return projectDir.mid(start, end - start);
}

BotListModel::BotListModel(BotManager *manager, QObject *parent)
    : QAbstractListModel(parent)
    , m_manager(manager)
{
    // Filled directly, with no row signals, because no view can be attached during construction.
    // Without a manager the list stays empty.
    m_rows = currentRows();
    if (!manager)
        return;
    // The braced list deduces a single element type, so a signal added here must have the same
    // signature as the others.
    for (auto signal : {&BotManager::botsChanged, &BotManager::runningBotsChanged, &BotManager::startingBotsChanged,
                        &BotManager::botStartErrorsChanged, &BotManager::botAvatarsChanged,
                        &BotManager::botSkillsChanged, &BotManager::isScanningChanged})
        connect(manager, signal, this, &BotListModel::refresh);
}

QList<BotListModel::Row> BotListModel::currentRows() const
{
    QList<Row> rows;
    if (!m_manager)
        return rows;
    const BotManager &manager = *m_manager;
    rows.reserve(manager.bots().size());
    for (const BotConfig &bot : manager.bots()) {
        Row row;
        row.id = bot.id;
        row.name = bot.name;
        row.projectDir = bot.projectDir;
        row.model = bot.model;
        row.isRunning = manager.runningBots().contains(bot.id);
        row.isStarting = manager.startingBots().contains(bot.id);
        row.hasStartError = manager.botStartErrors().contains(bot.id);
        row.avatarSource = manager.avatarSource(bot.id);
        // A bot that was never scanned has no entry and counts 0, the same as a scanned bot
        // without skills.
        const auto skills = manager.botSkills().constFind(bot.id);
        row.skillCount = skills == manager.botSkills().constEnd() ? 0 : int(skills->size());
        row.isScanning = manager.isScanning().contains(bot.id);
        rows.append(std::move(row));
    }
    return rows;
}

// Example: with rows A, B, C and a new list A, C, D, row 1 is removed, A and C are compared in
// place, and D is inserted as row 2. Each change of m_rows that alters the row count sits between
// its begin and end call, as attached views require.
void BotListModel::refresh()
{
    const QList<Row> next = currentRows();
    const int before = count();

    // Bots removed: drop their rows, last first, while the others keep their order.
    QSet<QString> nextIds;
    for (const Row &row : next)
        nextIds.insert(row.id);
    // Going backwards keeps the indexes still to be visited valid after a removal.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (nextIds.contains(m_rows[i].id))
            continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // What is left must be the start of the new list in the same order (bots are
    // appended); any other change of order is shown afresh.
    bool prefix = m_rows.size() <= next.size();
    // The size test above keeps next[i] in range; the loop stops at the first id that differs.
    for (qsizetype i = 0; prefix && i < m_rows.size(); ++i)
        prefix = m_rows[i].id == next[i].id;
    if (!prefix) {
        beginResetModel();
        m_rows = next;
        endResetModel();
    } else {
        // Existing rows are brought up to date before the insertion, so that assigning the whole
        // new list there adds rows without silently changing old ones.
        for (qsizetype i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i] == next[i])
                continue;
            m_rows[i] = next[i];
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
        if (next.size() > m_rows.size()) {
            beginInsertRows({}, int(m_rows.size()), int(next.size()) - 1);
            m_rows = next;
            endInsertRows();
        }
    }
    // One bot removed and another added in the same refresh leave the count equal, so nothing is
    // emitted.
    if (count() != before)
        Q_EMIT countChanged();
}

int BotListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant BotListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row &row = m_rows[index.row()];
    switch (role) {
    case BotIdRole: return row.id;
    case NameRole: return row.name;
    case Qt::DisplayRole:
    case DisplayNameRole: return displayName(row.name);
    case FolderNameRole: return folderName(row.projectDir);
    case ModelRole: return row.model;
    case ModelLabelRole: return modelLabel(row.model);
    case ModelColorRole: return modelColor(row.model);
    case IsRunningRole: return row.isRunning;
    case IsStartingRole: return row.isStarting;
    case HasStartErrorRole: return row.hasStartError;
    case AvatarSourceRole: return row.avatarSource;
    case SkillCountRole: return row.skillCount;
    case IsScanningRole: return row.isScanning;
    default: return {};
    }
}

QHash<int, QByteArray> BotListModel::roleNames() const
{
    // Delegates bind to these names, so renaming one breaks the QML that uses it.
    return {
        {BotIdRole, "botId"},
        {NameRole, "name"},
        {DisplayNameRole, "displayName"},
        {FolderNameRole, "folderName"},
        {ModelRole, "model"},
        {ModelLabelRole, "modelLabel"},
        {ModelColorRole, "modelColor"},
        {IsRunningRole, "isRunning"},
        {IsStartingRole, "isStarting"},
        {HasStartErrorRole, "hasStartError"},
        {AvatarSourceRole, "avatarSource"},
        {SkillCountRole, "skillCount"},
        {IsScanningRole, "isScanning"},
    };
}

// Searches the stored rows, so the result matches the row numbers views hold.
int BotListModel::indexOf(const QString &botId) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].id == botId)
            return int(i);
    }
    return -1;
}

} // namespace tessivane
