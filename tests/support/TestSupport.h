#pragma once

#include <QByteArray>
#include <QList>
#include <QCoro/QCoroTask>
#include <QString>
#include <QTemporaryDir>

#include <chrono>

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

} // namespace tessivane::test
