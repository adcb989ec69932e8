#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tessivane::test {

// The repository's stand-in sign-in backend (tools/stand-in-backend.mjs) under
// node, on a free loopback port, for the life of this object.
class StandInBackend {
public:
    static constexpr auto kAnonKey = "stand-in-anon-key";

    // Extra command-line arguments, such as {"--expires-in", "40"}.
    explicit StandInBackend(QStringList arguments = {});
    ~StandInBackend();
    StandInBackend(const StandInBackend &) = delete;
    StandInBackend &operator=(const StandInBackend &) = delete;

    bool isRunning() const { return m_url.isValid(); }
    QUrl url() const { return m_url; }

    // The requests it answered: [{method, path, grant_type?, scope?, provider?, status}].
    nlohmann::json log() const;
    // Calls on the auth API, as "<METHOD> <path>[ grant_type|scope=…] -> <status>".
    QStringList calls() const;
    // Ends every session, as a sign-out elsewhere would.
    void revokeAll() const;
    // From now on every endpoint answers 200 with an HTML page (or again as it should).
    void answerGarbage(bool on = true) const;
    // From now on every auth API endpoint misbehaves: {"mode": "trickle"} (one byte
    // every 100 ms), {"mode": "flood"} (64 MiB), {"mode": "answer", "status",
    // "contentType", "body"}, or {"mode": "off"}.
    void misbehave(const nlohmann::json &how) const;
    // What a browser gets for the authorize address: the Location it is sent to.
    QString browse(const QUrl &authorizeUrl) const;

    // A plain HTTP exchange with it, the anonymous key in "apikey"; the status and body.
    std::pair<int, QByteArray> request(const QByteArray &method, const QString &pathAndQuery,
                                       const QByteArray &body = {}, const QByteArray &bearer = {},
                                       bool withKey = true) const;

private:
    QProcess m_process;
    QUrl m_url;
};

} // namespace tessivane::test
