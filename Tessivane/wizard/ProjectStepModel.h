#pragma once

#include "Tessivane/wizard/WizardState.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tessivane {

class AnalyticsTracking;

// What the disk says about a project path: whether it names a folder, and
// whether that folder (or, for one still to be made, its parent) is writable.
struct FolderTest {
    std::optional<bool> exists;
    std::optional<bool> usable;
    bool operator==(const FolderTest &) const = default;
};

// The project page: the folder path typed or picked, tested on disk on every
// change, and Continue only for a folder that can be used.
class ProjectStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(tessivane::WizardState *state READ state CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // "tertiary", "error" or "success": the colour of the status text.
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
    // "", "checkmark.circle.fill" or "folder.badge.plus".
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    // "neutral", "error" or "success": the field's border and glow.
    Q_PROPERTY(QString fieldTone READ fieldTone NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)

public:
    ProjectStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                     QObject *parent = nullptr);

    // The test of a path exactly as entered; asks the disk, never changes it.
    static FolderTest testFolder(const QString &path);

    WizardState *state() const { return m_state; }
    FolderTest folderTest() const { return m_test; }

    QString statusText() const;
    QString statusTone() const;
    QString statusIcon() const;
    QString fieldTone() const;
    bool continueEnabled() const;

    // The folder picker's answer: a folder URL, or an empty URL when cancelled.
    Q_INVOKABLE void folderPicked(const QUrl &folder);
    Q_INVOKABLE void continueToNext();

Q_SIGNALS:
    void changed();

private:
    void retest();

    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
    FolderTest m_test;
};

} // namespace tessivane
