#include "Tessivane/dashboard/BotConsoleModel.h"

#include "Tessivane/fleet/BotManager.h"

namespace tessivane {

BotConsoleModel::BotConsoleModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

BotConsoleModel::BotConsoleModel(BotManager *manager, const QString &botId, QObject *parent)
    : QAbstractListModel(parent)
    , m_botId(botId)
{
    setManager(manager);
}

void BotConsoleModel::setManager(BotManager *manager)
{
    if (m_manager == manager)
        return;
    disconnect(m_appended);
    disconnect(m_cleared);
    disconnect(m_destroyed);
    m_manager = manager;
    if (manager) {
        m_appended = connect(manager, &BotManager::outputAppended, this,
                             [this](const QString &botId, const QString &) { onAppended(botId); });
        m_cleared = connect(manager, &BotManager::outputCleared, this, &BotConsoleModel::onCleared);
        m_destroyed = connect(manager, &QObject::destroyed, this, [this] { reload(); });
    }
    reload();
    Q_EMIT managerChanged();
}

void BotConsoleModel::setBotId(const QString &botId)
{
    if (m_botId == botId)
        return;
    m_botId = botId;
    reload();
    Q_EMIT botIdChanged();
}

const QStringList *BotConsoleModel::lines() const
{
    if (!m_manager || m_botId.isEmpty())
        return nullptr;
    const auto &outputs = m_manager->botOutputs();
    const auto it = outputs.constFind(m_botId);
    return it == outputs.constEnd() ? nullptr : &it.value();
}

void BotConsoleModel::reload()
{
    beginResetModel();
    const QStringList *current = lines();
    m_count = current ? int(current->size()) : 0;
    endResetModel();
    Q_EMIT countChanged();
}

void BotConsoleModel::onAppended(const QString &botId)
{
    if (botId != m_botId)
        return;
    const QStringList *current = lines();
    const int target = current ? int(current->size()) : 0;
    if (target <= m_count) { // the lines changed behind our back: start over
        reload();
        return;
    }
    beginInsertRows({}, m_count, target - 1);
    m_count = target;
    endInsertRows();
    Q_EMIT countChanged();
}

void BotConsoleModel::onCleared(const QString &botId)
{
    if (botId != m_botId || m_count == 0)
        return;
    const QStringList *current = lines();
    if (current && !current->isEmpty()) {
        reload();
        return;
    }
    beginRemoveRows({}, 0, m_count - 1);
    m_count = 0;
    endRemoveRows();
    Q_EMIT countChanged();
}

int BotConsoleModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_count;
}

QVariant BotConsoleModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    if (!index.isValid() || row < 0 || row >= m_count)
        return {};
    switch (role) {
    case NumberRole:
        return row + 1;
    case LineRole:
    case Qt::DisplayRole: {
        const QStringList *current = lines();
        return current && row < current->size() ? QVariant(current->at(row)) : QVariant(QString());
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> BotConsoleModel::roleNames() const
{
    return {{LineRole, "line"}, {NumberRole, "number"}};
}

QString BotConsoleModel::joinedText() const
{
    const QStringList *current = lines();
    return current ? current->mid(0, m_count).join(u'\n') : QString();
}

} // namespace tessivane
