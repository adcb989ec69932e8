#pragma once

#include "Tessivane/base/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace tessivane {

// Running outside programs for the Whisper setup.
class ShellExecuting {
public:
    virtual ~ShellExecuting() = default;

    virtual QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::stop_token token = {}) = 0;
    // The program of that name on the PATH; nullopt when there is none.
    virtual std::optional<QString> which(const QString &name) const = 0;
};

class RealShellExecutor final : public ShellExecuting {
public:
    // Every run has this limit.
    static constexpr std::chrono::seconds kTimeLimit{300};

    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::stop_token token = {}) override;
    std::optional<QString> which(const QString &name) const override;
};

} // namespace tessivane
