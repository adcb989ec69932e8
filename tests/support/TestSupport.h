#pragma once

#include <QByteArray>
#include <QList>
#include <QCoro/QCoroTask>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace tessivane::test {

// Points HOME at a fresh temporary folder for its lifetime.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome &) = delete;
    ScopedHome &operator=(const ScopedHome &) = delete;
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious;
};

// Where a test saves files a person may want to look at (screenshots).
QString artifactsDir();

// True inside the child that runInChildWithoutSecretService starts.
bool inChildWithoutSecretService();
// Runs one test function of this executable again in a child process whose
// session bus points nowhere, so no Secret Service can answer; its output goes to
// ours. True when the child passed.
bool runInChildWithoutSecretService(const char *testFunction);

// True inside the child that runInOwnProcess starts.
bool inOwnProcess();
// Runs one test function of this executable again ("function" or "function:row")
// in a child process of its own, for a test that changes the process for good
// (a quit stops the runtime installer for the rest of its life); its output goes
// to ours. True when the child passed.
bool runInOwnProcess(const QString &testFunction);

// Live processes whose working folder is `dir`: the bridges (and the tools they
// started) of one test.
QList<qint64> processesIn(const QString &dir);

// The lines of a file another process appends to that it has finished writing:
// what follows the last line feed is a line still being written and is left out.
// Empty when the file cannot be read.
QList<QByteArray> wholeLines(const QString &path);

// Runs the event loop until `task` finishes and returns its result.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<> task)
{
    QCoro::waitFor(std::move(task));
}

// A task left to run on its own, for a test that waits (QTRY_*) for it to end:
// where await() would hold a test forever on a task that never ends, a wait with
// a limit fails it.
template<typename T = void>
class Started {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit Started(QCoro::Task<T> task) { run(std::move(task), m_result); }

    bool finished() const { return m_result->has_value(); }
    // Only once finished.
    const Value &result() const { return **m_result; }

private:
    // The result is shared: a task that outlives the test still has somewhere to put it.
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<std::optional<Value>> result)
    {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result->emplace();
        } else {
            result->emplace(co_await std::move(task));
        }
    }

    std::shared_ptr<std::optional<Value>> m_result = std::make_shared<std::optional<Value>>();
};

// A piper voice's .onnx.json as small as piper takes it: the sample rate and the
// phoneme map it reads.
inline constexpr char kPiperVoiceConfig[] =
    R"({"audio":{"sample_rate":22050},"phoneme_id_map":{"_":[0],"^":[1],"$":[2]}})";

} // namespace tessivane::test
