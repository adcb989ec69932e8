#pragma once

#include <QString>

#include <optional>

namespace tessivane {

// Where the agent SDK stands installed whole, looked for where the bridge loads
// it from: beside the bridge script, in the prefix of the node that runs it, and
// in the app's private runtime (which the bridge is pointed at). Synchronous and
// cheap: reads a few files, runs nothing.
namespace AgentSDKInstall {

inline constexpr auto kPackage = "@anthropic-ai/claude-agent-sdk";

// A package folder of the SDK holds it whole when its package.json is a JSON
// object naming the SDK, the entry it names is there, and the CLI for this
// machine (its per-platform package, which npm places beside it or within it)
// is an executable file. npm fills a package folder file by file, so one cut
// short misses some of these.
bool isWhole(const QString &packageDir);

// The first package folder, among the places above, that holds the SDK whole.
std::optional<QString> findWhole(const QString &nodePath, const QString &bridgeScript);

} // namespace AgentSDKInstall
} // namespace tessivane
