#include "StandInBackend.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

namespace tessivane::test {

StandInBackend::StandInBackend(QStringList arguments)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        return;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(node, QStringList{QStringLiteral(TESSIVANE_SOURCE_DIR "/tools/stand-in-backend.mjs")} + arguments);
    if (!m_process.waitForStarted(-1))
        return;
    // Its first whole line, however long a busy machine takes; its exit ends the wait.
    QByteArray line;
    while (!line.contains('\n') && m_process.waitForReadyRead(-1))
        line += m_process.readAllStandardOutput();
    const auto match = QRegularExpression(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"))
                           .match(QString::fromUtf8(line));
    if (match.hasMatch())
        m_url = QUrl(match.captured(1));
}

StandInBackend::~StandInBackend()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

std::pair<int, QByteArray> StandInBackend::request(const QByteArray &method, const QString &pathAndQuery,
                                                   const QByteArray &body, const QByteArray &bearer, bool withKey) const
{
    QNetworkAccessManager manager;
    QNetworkRequest request(m_url.resolved(QUrl(pathAndQuery)));
    if (withKey)
        request.setRawHeader("apikey", kAnonKey);
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray answer = reply->readAll();
    if (status == 302)
        answer = reply->rawHeader("Location");
    reply->deleteLater();
    return {status, answer};
}

nlohmann::json StandInBackend::log() const
{
    const auto [status, body] = request("GET", QStringLiteral("/__stand-in/log"));
    if (status != 200)
        return nlohmann::json::array();
    return nlohmann::json::parse(body.toStdString(), nullptr, false);
}

QStringList StandInBackend::calls() const
{
    QStringList calls;
    for (const auto &entry : log()) {
        QString call = QString::fromStdString(entry.value("method", "")) + QLatin1Char(' ')
                       + QString::fromStdString(entry.value("path", ""));
        for (const char *key : {"grant_type", "scope"}) {
            if (entry.contains(key))
                call += QStringLiteral(" %1=%2").arg(QLatin1StringView(key), QString::fromStdString(entry[key]));
        }
        call += QStringLiteral(" -> %1").arg(entry.value("status", 0));
        calls << call;
    }
    return calls;
}

void StandInBackend::revokeAll() const
{
    request("POST", QStringLiteral("/__stand-in/revoke"));
}

void StandInBackend::answerGarbage(bool on) const
{
    request("POST", on ? QStringLiteral("/__stand-in/garbage") : QStringLiteral("/__stand-in/garbage?on=0"));
}

void StandInBackend::misbehave(const nlohmann::json &how) const
{
    request("POST", QStringLiteral("/__stand-in/misbehave"), QByteArray::fromStdString(how.dump()));
}

QString StandInBackend::browse(const QUrl &authorizeUrl) const
{
    const auto [status, location] =
        request("GET", authorizeUrl.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority), {}, {}, false);
    return status == 302 ? QString::fromUtf8(location) : QString();
}

} // namespace tessivane::test
