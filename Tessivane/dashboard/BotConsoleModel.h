#pragma once

#include "Tessivane/fleet/BotManager.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// One bot's console lines as a list: role "line" (the text exactly as stored) and
// "number" (1 for the first line). A new line inserts one row; the lines stay in
// the manager and are never copied here, so a line costs the same however long
// the log has grown.
class BotConsoleModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessivane::BotManager *manager READ manager WRITE setManager NOTIFY managerChanged)
    Q_PROPERTY(QString botId READ botId WRITE setBotId NOTIFY botIdChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { LineRole = Qt::UserRole + 1, NumberRole };

    explicit BotConsoleModel(QObject *parent = nullptr);
    BotConsoleModel(BotManager *manager, const QString &botId, QObject *parent = nullptr);

    BotManager *manager() const { return m_manager; }
    void setManager(BotManager *manager);
    QString botId() const { return m_botId; }
    void setBotId(const QString &botId);
    int count() const { return m_count; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = LineRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The lines joined with a line feed between them, for copying the log.
    Q_INVOKABLE QString joinedText() const;

Q_SIGNALS:
    void managerChanged();
    void botIdChanged();
    void countChanged();

private:
    void reload();
    void onAppended(const QString &botId);
    void onCleared(const QString &botId);
    const QStringList *lines() const;

    QPointer<BotManager> m_manager;
    QString m_botId;
    int m_count = 0;
    QMetaObject::Connection m_appended;
    QMetaObject::Connection m_cleared;
    QMetaObject::Connection m_destroyed;
};

} // namespace tessivane
