#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// Stands for another program that acts at a chosen moment: the first time a file in the watched
// folder is opened, `action` runs while that open waits, and then the open goes on. Works through
// fanotify permission events, which need CAP_SYS_ADMIN; without them nothing is watched.
class OpenWatch {
public:
    OpenWatch(const QString& folder, std::function<void()> action);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool isWatching() const { return m_thread.joinable(); }
    QString whyNot() const { return m_whyNot; }

private:
    void serve();

    std::function<void()> m_action;
    int m_fanotify = -1;
    std::atomic<bool> m_stopping = false;
    QString m_whyNot;
    std::thread m_thread;
};
