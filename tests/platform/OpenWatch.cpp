/*
 * Watches a folder through fanotify permission events on a thread of its own. The constructor
 * marks the folder and starts serve(); the destructor sets m_stopping and joins. serve() answers
 * every open with an allow, and runs the action once, on the first open, before it allows that
 * open.
 */
#include "OpenWatch.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

OpenWatch::OpenWatch(const QString& folder, std::function<void()> action) : m_action(std::move(action))
{
    // FAN_CLASS_CONTENT is the class that allows permission events; FAN_NONBLOCK keeps read() from
    // blocking past a stop.
    m_fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (m_fanotify < 0
        || fanotify_mark(m_fanotify, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                         QFile::encodeName(folder).constData())
               != 0) {
        // Keeps the failing call's errno text; no thread starts, so isWatching() is false.
        m_whyNot = QStringLiteral("fanotify: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_thread = std::thread(&OpenWatch::serve, this);
}

OpenWatch::~OpenWatch()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fanotify >= 0)
        close(m_fanotify);
}

void OpenWatch::serve()
{
    bool acted = false;
    while (!m_stopping) {
        pollfd ready{.fd = m_fanotify, .events = POLLIN, .revents = 0};
        // The 50 ms timeout bounds how long the destructor's join waits after m_stopping is set.
        if (poll(&ready, 1, 50) <= 0)
            continue;
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t length = read(m_fanotify, buffer, sizeof buffer);
        if (length <= 0)
            continue;
        ssize_t left = length;
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
            // The action runs on this thread while the opening process waits for the answer below.
            if (!acted) {
                acted = true;
                m_action();
            }
            // Every event is allowed, or the process opening the file would stay blocked.
            const fanotify_response allow{.fd = event->fd, .response = FAN_ALLOW};
            (void)write(m_fanotify, &allow, sizeof allow);
            close(event->fd);
        }
    }
}
