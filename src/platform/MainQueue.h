#pragma once

#include <functional>

// The main thread's work queue. Units run one at a time, in the order they were posted.
namespace MainQueue {

// Queues `work` to run on the main thread in a later turn of its event loop; never waits,
// also when called on the main thread. Needs a QCoreApplication.
void post(std::function<void()> work);

// Runs `work` on the main thread and waits for it. Called on the main thread, it ends the process
// (it could only wait for ever); the main thread must never wait for the caller.
void call(const std::function<void()>& work);

} // namespace MainQueue
