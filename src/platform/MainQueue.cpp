#include "MainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace {

// The units wait in a queue of our own; Qt's event queue carries only an empty event per unit,
// and the receiver runs the oldest unit for each. Qt synchronises its queue with futexes that a
// thread sanitizer cannot see in an uninstrumented Qt, so nothing posted may travel inside it: our
// mutex makes each hand-over visible. Qt delivers a receiver's posted events in the order they were
// posted, so the units keep that order.
// Each unit is kept with the address of its event, which tells our events from Qt's own without
// reading them.
struct Unit {
    const QEvent* event;
    std::function<void()> work;
};
struct Queue {
    std::mutex lock;
    std::deque<Unit> units;
};

// Never destroyed: detached workers (a job, the pipe listener) may still post while the process
// exits and its static objects go.
Queue& queue()
{
    static Queue* const shared = new Queue;
    return *shared;
}

// The unit of `event`, taken off the queue; nothing for an event of Qt's own.
std::optional<std::function<void()>> takeUnit(const QEvent* event)
{
    std::lock_guard lock(queue().lock);
    if (queue().units.empty() || queue().units.front().event != event)
        return std::nullopt;
    std::function<void()> work = std::move(queue().units.front().work);
    queue().units.pop_front();
    return work;
}

class Receiver : public QObject {
public:
    bool event(QEvent* event) override
    {
        const std::optional<std::function<void()>> work = takeUnit(event);
        if (!work)
            return QObject::event(event);
        (*work)();
        return true;
    }
};

// Made once, on the first post from any thread, and kept for the whole run.
QObject* receiver()
{
    static QObject* const object = [] {
        auto* made = new Receiver;
        made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return object;
}

} // namespace

namespace MainQueue {

void post(std::function<void()> work)
{
    // Made before the lock: moving it to the main thread delivers an event to it at once.
    QObject* target = receiver();
    std::lock_guard lock(queue().lock);
    auto* event = new QEvent(QEvent::User);
    queue().units.push_back({event, std::move(work)});
    // Posted under the lock, so the order of the events is the order of the units.
    QCoreApplication::postEvent(target, event);
}

void call(const std::function<void()>& work)
{
    // Waiting on the main thread for work that only the main thread can run would never end.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        qFatal("MainQueue::call called on the main thread");
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    post([&] {
        work();
        std::lock_guard lock(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneLock);
    doneSignal.wait(lock, [&] { return done; });
}

} // namespace MainQueue
