#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

class BotManager;

// The configured bots as the sidebar's cards show them, one row per bot in store
// order. A change of one bot's state (running, starting, start error, photo,
// skills) changes that row only; bots added or removed insert or remove rows.
class BotListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The dashboard's view model makes the bot list")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        BotIdRole = Qt::UserRole + 1,
        NameRole,          // the name as entered, possibly empty
        DisplayNameRole,   // the name, or "Unnamed Bot"
        FolderNameRole,    // the project folder's last component, or "No project"
        ModelRole,         // the stored model id
        ModelLabelRole,
        ModelColorRole,
        IsRunningRole,
        IsStartingRole,
        HasStartErrorRole,
        AvatarSourceRole,  // image address of the photo, empty without one
        SkillCountRole,
        IsScanningRole,
    };

    // Badge colours that are not palette colours; the palette's brand is kBrand.
    static constexpr QRgb kHaikuColor = 0xFFF59E0B;
    static constexpr QRgb kOpusColor = 0xFF8B5CF6;
    static constexpr QRgb kBrandColor = 0xFF2AABEE;

    static QString modelLabel(const QString &model);
    static QColor modelColor(const QString &model);
    static QString displayName(const QString &name);
    static QString folderName(const QString &projectDir);

    explicit BotListModel(BotManager *manager, QObject *parent = nullptr);

    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = DisplayNameRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of a bot, -1 when there is none.
    Q_INVOKABLE int indexOf(const QString &botId) const;

Q_SIGNALS:
    void countChanged();

private:
    struct Row {
        QString id;
        QString name;
        QString projectDir;
        QString model;
        bool isRunning = false;
        bool isStarting = false;
        bool hasStartError = false;
        QString avatarSource;
        int skillCount = 0;
        bool isScanning = false;
        bool operator==(const Row &) const = default;
    };

    QList<Row> currentRows() const;
    void refresh();

    QPointer<BotManager> m_manager;
    QList<Row> m_rows;
};

} // namespace tessivane
