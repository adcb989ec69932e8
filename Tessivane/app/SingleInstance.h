#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace tessivane {

// One running copy per user. The first copy listens on a local socket in the user's
// runtime folder; a later copy hands it a "tessivane:" link or an activation and quits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { Primary, Secondary };

    // Longest message a copy accepts; a sign-in callback is far shorter.
    static constexpr qsizetype kMaxMessage = 8 * 1024;

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/tessivane/instance, else a private folder under the temp folder.
    static QString defaultSocketPath();

    // Becomes the listening copy, or hands `url` (empty: an activation) to the copy
    // that already listens. Blocks briefly; called before the event loop runs.
    Role claim(const QString &url = {});
    // Stops taking links: the app is quitting, and a later copy becomes the first.
    void close();

Q_SIGNALS:
    void activationRequested();
    // The link exactly as the other copy received it.
    void urlReceived(const QString &url);

private:
    bool handOver(const QString &url);
    bool listen();
    void accept();
    void read(QLocalSocket *socket);

    QString m_socketPath;
    QLocalServer *m_server = nullptr;
    bool m_closed = false;
};

} // namespace tessivane
