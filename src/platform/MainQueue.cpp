#include "MainQueue.h"

#include <QCoreApplication>
#include <QThread>

namespace MainQueue {

void post(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void call(const std::function<void()>& work)
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(QThread::currentThread() != app->thread(), "MainQueue::call", "called on the main thread");
    QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

} // namespace MainQueue
