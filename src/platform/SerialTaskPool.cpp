#include "SerialTaskPool.h"

#include <system_error>

SerialTaskPool::SerialTaskPool(int threads) : m_threadsMax(static_cast<size_t>(std::max(threads, 1)))
{
}

SerialTaskPool::~SerialTaskPool()
{
    std::deque<std::shared_ptr<Strand>> dropped;
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        dropped.swap(m_turns);
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
    // Tasks of strands a thread was running when it stopped are left in their strands; they go
    // with the last owner of the strand.
}

std::shared_ptr<SerialTaskPool::Strand> SerialTaskPool::strand()
{
    return std::make_shared<Strand>(*this);
}

bool SerialTaskPool::post(const std::shared_ptr<Strand>& strand, std::function<void()> task)
{
    {
        std::lock_guard lock(m_lock);
        if (m_stopping)
            return false;
        if (m_idle == 0 && m_threads.size() < m_threadsMax) {
            try {
                m_threads.emplace_back(&SerialTaskPool::work, this);
            } catch (const std::system_error&) {
                if (m_threads.empty())
                    return false;
            }
        }
        strand->m_tasks.push_back(std::move(task));
        if (strand->m_scheduled)
            return true;
        strand->m_scheduled = true;
        m_turns.push_back(strand);
    }
    m_wake.notify_one();
    return true;
}

void SerialTaskPool::work()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_turns.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        std::shared_ptr<Strand> strand = std::move(m_turns.front());
        m_turns.pop_front();
        std::function<void()> task = std::move(strand->m_tasks.front());
        strand->m_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        if (strand->m_tasks.empty() || m_stopping)
            strand->m_scheduled = false;
        else
            m_turns.push_back(strand);
        // The last owner of a strand may be this turn; it goes without the lock held.
        lock.unlock();
        strand.reset();
        lock.lock();
    }
}
