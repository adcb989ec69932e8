#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>
#include <stop_token>

namespace tessivane {

// Owns one started coroutine and its stop source. A QCoro::Task starts eagerly and
// can be awaited once; a handle can be awaited by any number of waiters.
// Register the handle with its owner first, then start the body with the handle's
// token, so the body can already find its handle when it runs:
//     auto handle = std::make_shared<TaskHandle>();
//     m_tasks[id] = handle;
//     handle->adopt(body(handle->token()));
class TaskHandle : public QObject {
    Q_OBJECT
public:
    explicit TaskHandle(QObject *parent = nullptr);
    ~TaskHandle() override;

    std::stop_token token() const { return m_stop.get_token(); }
    void requestStop() { m_stop.request_stop(); }
    bool stopRequested() const { return m_stop.stop_requested(); }

    // Takes over an already-started task. Call once.
    void adopt(QCoro::Task<> task);

    bool isStarted() const { return m_started; }
    bool isFinished() const { return m_finished; }

    // Returns when the body has finished (at once if it has), or when `token` is stopped.
    // Returns false if it gave up because of the token or the handle died.
    QCoro::Task<bool> wait(std::stop_token token = {});

Q_SIGNALS:
    void finished();

private:
    static QCoro::Task<> watch(QCoro::Task<> task, std::weak_ptr<bool> alive, TaskHandle *self);
    void markFinished();

    std::stop_source m_stop;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_started = false;
    bool m_finished = false;
};

} // namespace tessivane
