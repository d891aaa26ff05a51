#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that run tasks posted to strands. The tasks of one strand run one after another,
// in the order they were posted; the strands with work take turns, one task each, so a strand
// with much to do delays the others by at most one task per thread. A task runs to its end and
// is then destroyed on the thread that ran it, with what it captured.
//
// Threads start on demand, up to the number given. The destructor lets running tasks end,
// destroys the tasks not yet begun without running them, and joins the threads; it must not be
// called from a task.
class SerialTaskPool {
public:
    class Strand;

    explicit SerialTaskPool(int threads);
    ~SerialTaskPool();
    SerialTaskPool(const SerialTaskPool&) = delete;
    SerialTaskPool& operator=(const SerialTaskPool&) = delete;

    // A new strand of this pool; it must not outlive the pool.
    std::shared_ptr<Strand> strand();

private:
    friend class Strand;
    // False when no thread runs or can be started: the task will never run.
    bool post(const std::shared_ptr<Strand>& strand, std::function<void()> task);
    void work();

    const size_t m_threadsMax;
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Strands with tasks that no thread is running, in the order of their turns.
    std::deque<std::shared_ptr<Strand>> m_turns;
    size_t m_idle = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

class SerialTaskPool::Strand : public std::enable_shared_from_this<Strand> {
public:
    explicit Strand(SerialTaskPool& pool) : m_pool(pool) {}

    // Queues a task. False when the pool has no thread to run it.
    bool post(std::function<void()> task) { return m_pool.post(shared_from_this(), std::move(task)); }

private:
    friend class SerialTaskPool;
    SerialTaskPool& m_pool;
    // Guarded by the pool's lock.
    std::deque<std::function<void()>> m_tasks;
    // In the pool's turns, or a task of it is running.
    bool m_scheduled = false;
};
