#pragma once

#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace tessivane::test {

// Starts the stand-in model service (fake-messages-api.mjs) with `node` over the
// script at `scriptPath`: its port once it has said it, however long a busy
// machine takes; nothing when it ended first.
inline std::optional<int> startFakeMessagesApi(QProcess &api, const QString &node, const QString &scriptPath)
{
    api.start(node, {QStringLiteral(TESSIVANE_SOURCE_DIR "/tests/support/fake-messages-api.mjs"), scriptPath});
    while (!api.canReadLine() && api.waitForReadyRead(-1)) {
    }
    if (!api.canReadLine())
        return std::nullopt;
    return nlohmann::json::parse(api.readLine().toStdString())["port"].get<int>();
}

} // namespace tessivane::test
