/*
 * Lets a user's copies of the app meet at one local socket. claim() runs first and blocks: under a
 * lock file it tries to hand its message to a listening copy, and starts listening itself only
 * when that fails. In the listening copy, accept() vets each connection and read() takes one
 * newline-ended line, answers it and emits a signal if it knows the text. close() ends this for
 * good, since m_closed is never reset.
 */
#include "Tessivane/app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivane {

namespace {

constexpr auto kActivate = "activate";
constexpr int kHandOverMs = 2000;
constexpr int kIdleMs = 5000;

// Uses lstat, so a link to a folder fails; mode 0700 passes, 0750 does not, because its group bits
// survive the mask.
bool isPrivateFolder(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool makePrivateFolder(const QString &path)
{
    ::mkdir(QFile::encodeName(path).constData(), 0700);
    // The result of mkdir is not needed: a folder that already exists passes or fails on the same
    // check.
    return isPrivateFolder(path);
}

bool peerIsThisUser(QLocalSocket *socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length)
        != 0)
        return false;
    return credentials.uid == ::getuid();
}

bool isOurLink(const QString &text)
{
    return text.startsWith(QLatin1String("tessivane:"), Qt::CaseInsensitive);
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // For user 1000 with /tmp as the temp folder, the fallback gives
    // /tmp/tessivane-1000/tessivane/instance; claim() creates both folders.
    if (runtime.isEmpty() || !isPrivateFolder(runtime))
        runtime = QDir::tempPath() + QStringLiteral("/tessivane-%1").arg(::getuid());
    return runtime + QStringLiteral("/tessivane/instance");
}

SingleInstance::Role SingleInstance::claim(const QString &url)
{
    const QString folder = QFileInfo(m_socketPath).path();
    const QString parent = QFileInfo(folder).path();
    if (!isPrivateFolder(parent) && parent.startsWith(QDir::tempPath()))
        makePrivateFolder(parent);
    // Whoever may write the folder above could swap ours for their own.
    if (!isPrivateFolder(parent) || !makePrivateFolder(folder))
        return Role::Primary; // no safe place to meet: run alone rather than not at all

    // Two copies started at once must not both decide they are first.
    QLockFile lock(m_socketPath + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    lock.tryLock(kHandOverMs);

    if (handOver(url))
        return Role::Secondary;
    // The lock is held until the return, so a copy waiting for it then finds this one listening.
    listen();
    return Role::Primary;
}

bool SingleInstance::handOver(const QString &url)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kHandOverMs))
        return false;
    // The newline ends the message: a link of 8191 bytes just fits the 8192 limit, a longer one
    // loses its newline and is never read as a line.
    const QByteArray message = (url.isEmpty() ? QByteArray(kActivate) : url.toUtf8()) + '\n';
    socket.write(message.left(kMaxMessage));
    if (!socket.waitForBytesWritten(kHandOverMs))
        return false;
    // The first copy answers once it took the message. A copy that accepted the
    // connection runs, answer or not: never take its place.
    while (!socket.canReadLine() && socket.waitForReadyRead(kHandOverMs)) {
    }
    return true;
}

bool SingleInstance::listen()
{
    // A socket file left by a crashed copy would make listen() fail; it may go only because
    // handOver() has just failed.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::close()
{
    m_closed = true;
    if (!m_server)
        return;
    m_server->close();
    // A copy connected before the quit began takes nothing from here on either.
    for (QLocalSocket *socket : m_server->findChildren<QLocalSocket *>())
        socket->abort();
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket)) {
            socket->abort();
            continue;
        }
        // One byte above the limit, so read() can tell an over-long message (8193 bytes waiting)
        // from a full one.
        socket->setReadBufferSize(kMaxMessage + 1);
        QTimer::singleShot(kIdleMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that came before the connect above may raise no further readyRead.
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket *socket)
{
    if (m_closed)
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxMessage + 1);
    // Answered before the signals, so the other copy need not wait for their handlers.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    if (!line.endsWith('\n'))
        return;
    const QString text = QString::fromUtf8(line.chopped(1));
    if (text == QLatin1String(kActivate))
        Q_EMIT activationRequested();
    else if (isOurLink(text))
        Q_EMIT urlReceived(text);
}

} // namespace tessivane
