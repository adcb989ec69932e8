#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tessivane {

// Which agent SDK the bridge loads, and whether it stands installed whole.
namespace AgentSDKInstall {

inline constexpr auto kPackage = "@anthropic-ai/claude-agent-sdk";

// A package folder of the SDK holds it whole when its package.json is a JSON
// object naming the SDK, the entry it names is there, and the CLI for this
// machine (its per-platform package, which npm places beside it or within it)
// is an executable file. npm fills a package folder file by file, so one cut
// short misses some of these.
bool isWhole(const QString &packageDir);

// The package folder of the SDK the bridge run by that node loads, whole or not:
// the first found in the bridge's own order. Node's resolution from the bridge's
// folder (the node_modules folders above it, NODE_PATH as the app sets it,
// ~/.node_modules, ~/.node_libraries, <prefix>/lib/node), then <prefix>/lib/node_modules,
// then what `npm root -g` answers; npm is run only when no earlier place holds the SDK.
QCoro::Task<std::optional<QString>> findLoaded(QString nodePath, QString bridgeScript);

} // namespace AgentSDKInstall
} // namespace tessivane
