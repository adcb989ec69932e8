#pragma once

#include "Tessivane/mcp/Skill.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

class AnalyticsTracking;
class FolderRevealing;

// The console's Skills tab: the bot's project and user skills as cards, one
// expanded at a time, with Refresh and Sync to Telegram; with no skills, a way
// to the project's commands folder. It never scans or syncs itself: those go to
// the dashboard as signals.
class SkillsPanelViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The console creates its panels")

    Q_PROPERTY(QString title READ title NOTIFY changed FINAL)
    Q_PROPERTY(QString countsLine READ countsLine NOTIFY changed FINAL)
    Q_PROPERTY(bool showsEmptyState READ showsEmptyState NOTIFY changed FINAL)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed FINAL)
    Q_PROPERTY(bool showsRefresh READ showsRefresh NOTIFY changed FINAL)
    Q_PROPERTY(bool showsSync READ showsSync NOTIFY changed FINAL)
    // Cards as maps: id, commandName, description, content, isUser, entranceIndex.
    Q_PROPERTY(QVariantList projectSkills READ projectSkills NOTIFY changed FINAL)
    Q_PROPERTY(QVariantList userSkills READ userSkills NOTIFY changed FINAL)
    Q_PROPERTY(QString expandedSkill READ expandedSkill NOTIFY expandedSkillChanged FINAL)

public:
    SkillsPanelViewModel(AnalyticsTracking *analytics, FolderRevealing *folders, QObject *parent = nullptr);

    void setBot(const QString &name, const QString &projectDir);
    void setSkills(const QList<Skill> &skills, bool isScanning);

    QString title() const;
    QString countsLine() const;
    bool showsEmptyState() const { return m_skills.isEmpty() && !m_scanning; }
    bool isScanning() const { return m_scanning; }
    bool showsRefresh() const { return !m_scanning; }
    bool showsSync() const { return !m_skills.isEmpty(); }
    QVariantList projectSkills() const;
    QVariantList userSkills() const;
    QString expandedSkill() const { return m_expandedSkill; }

    // Expands the card of the skill with this id, collapsing any other; pressing
    // the expanded card collapses it.
    Q_INVOKABLE void toggleSkill(const QString &id);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void sync();
    // Creates <project>/.claude/commands when needed and shows it. Only an
    // existing absolute project folder is used, and nothing is created outside
    // it; otherwise a console line says why.
    Q_INVOKABLE void openCommandsFolder();

Q_SIGNALS:
    void changed();
    void expandedSkillChanged();
    void refreshRequested();
    void syncRequested();
    void consoleLineRequested(const QString &line);

private:
    QVariantList cards(Skill::SkillSource source, int firstIndex) const;
    qsizetype count(Skill::SkillSource source) const;

    AnalyticsTracking *m_analytics;
    FolderRevealing *m_folders;
    QString m_botName;
    QString m_projectDir;
    QList<Skill> m_skills;
    bool m_scanning = false;
    QString m_expandedSkill;
};

} // namespace tessivane
