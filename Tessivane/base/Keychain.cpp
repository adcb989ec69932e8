#include "Tessivane/base/Keychain.h"

#include "Tessivane/base/Wakeup.h"

#include <QStringDecoder>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <chrono>

namespace tessivane {

namespace {

// A job stuck behind an unanswered unlock prompt must not hold its caller forever.
constexpr std::chrono::seconds kJobLimit{60};
// Reported when the Secret Service did not answer in time.
constexpr qint32 kTimedOutStatus = -1;

struct JobOutcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
    bool finished = false;
};

// Starts the job and waits for its finished signal (or the time limit). The outcome
// is copied out in the signal handler, because an auto-deleting job is gone by the
// time the coroutine resumes.
QCoro::Task<JobOutcome> run(QKeychain::Job *job)
{
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    JobOutcome outcome;
    Wakeup done;
    QObject::connect(job, &QKeychain::Job::finished, &done, [&outcome, &done](QKeychain::Job *finishedJob) {
        outcome.finished = true;
        outcome.error = finishedJob->error();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finishedJob))
            outcome.data = read->binaryData();
        done.wake();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &done, [&done] { done.wake(); });
    limit.start(kJobLimit);
    job->start();
    co_await done;
    co_return outcome;
}

qint32 statusOf(const JobOutcome &outcome)
{
    return outcome.finished ? qint32(outcome.error) : kTimedOutStatus;
}

} // namespace

QString KeychainError::description() const
{
    switch (kind) {
    case Kind::unableToStore:
        return QStringLiteral("Keychain store failed (status: %1)").arg(status);
    case Kind::unableToRetrieve:
        return QStringLiteral("Keychain retrieve failed (status: %1)").arg(status);
    case Kind::unableToRemove:
        return QStringLiteral("Keychain remove failed (status: %1)").arg(status);
    }
    return {};
}

namespace Keychain {

QCoro::Task<std::expected<void, KeychainError>> store(QByteArray data, QString account, QString service)
{
    // A text item and a binary item of one account are two items to the Secret
    // Service, so the old one goes first whatever its form; its status is ignored.
    auto *old = new QKeychain::DeletePasswordJob(service);
    old->setKey(account);
    co_await run(old);

    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    // UTF-8 text is kept as the item's exact bytes; anything else is encoded by QtKeychain.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(data);
    if (decoder.hasError())
        job->setBinaryData(data);
    else
        job->setTextData(text);
    const JobOutcome outcome = co_await run(job);
    if (outcome.finished && outcome.error == QKeychain::NoError)
        co_return std::expected<void, KeychainError>();
    co_return std::unexpected(KeychainError{KeychainError::Kind::unableToStore, statusOf(outcome)});
}

QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>> retrieve(QString account, QString service)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    const JobOutcome outcome = co_await run(job);
    if (!outcome.finished)
        co_return std::unexpected(KeychainError{KeychainError::Kind::unableToRetrieve, kTimedOutStatus});
    switch (outcome.error) {
    case QKeychain::NoError:
        co_return std::optional<KeychainItemData>(KeychainItemData{outcome.data});
    case QKeychain::EntryNotFound:
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        co_return std::optional<KeychainItemData>();
    default:
        co_return std::unexpected(KeychainError{KeychainError::Kind::unableToRetrieve, qint32(outcome.error)});
    }
}

QCoro::Task<std::expected<void, KeychainError>> remove(QString account, QString service)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const JobOutcome outcome = co_await run(job);
    if (outcome.finished && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        co_return std::expected<void, KeychainError>();
    co_return std::unexpected(KeychainError{KeychainError::Kind::unableToRemove, statusOf(outcome)});
}

} // namespace Keychain
} // namespace tessivane
