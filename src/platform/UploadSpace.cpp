/*
 * Keeps disk space for uploads against one shared ledger. reserve() checks free space, less a
 * margin and what other reservations hold, and grants the smaller of the announced size and the
 * window. cover() takes written bytes off the ledger and, when a write would pass the limit,
 * grants more from the current free space. The destructor returns what was reserved but not
 * written.
 */
#include "UploadSpace.h"

#include <QFile>

#include <algorithm>
#include <sys/statvfs.h>

namespace {

// Free bytes of the folder's file system less the margin and what uploads hold; nothing when
// they cannot be read.
std::optional<qint64> available(const QByteArray& folder, qint64 margin, qint64 outstanding)
{
    struct statvfs info {};
    if (folder.isEmpty() || ::statvfs(folder.constData(), &info) != 0)
        return std::nullopt;
    // Blocks free to unprivileged users, times the fragment size.
    const qint64 free = static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
    // A negative result is clamped to zero.
    return std::max<qint64>(free - margin - outstanding, 0);
}

} // namespace

UploadSpace::Reservation::Reservation(std::shared_ptr<Ledger> ledger, const QString& folder, qint64 margin,
                                      qint64 announced, qint64 window)
    : m_ledger(std::move(ledger)), m_folder(QFile::encodeName(folder)), m_margin(margin), m_announced(announced),
      m_window(window), m_limit(std::min(announced, window))
{
    m_ledger->outstanding += m_limit;
}

UploadSpace::Reservation::~Reservation()
{
    m_ledger->outstanding -= m_limit - m_written;
}

bool UploadSpace::Reservation::cover(qint64 end, qint64 written)
{
    // Written bytes show in the free space now; counting them until here errs on the safe side.
    const qint64 settled = std::clamp(written, m_written, m_limit);
    m_ledger->outstanding -= settled - m_written;
    m_written = settled;
    if (end <= m_limit)
        return true;
    const qint64 needed = end - m_limit;
    const std::optional<qint64> room = available(m_folder, m_margin, m_ledger->outstanding);
    if (!room || *room < needed)
        return false;
    // Example: announced 1000, window 100, limit 100, end 150, room 500: needed is 50, and the
    // grant is min(900, 150, 500) = 150, so the limit becomes 250.
    const qint64 grant = std::min({std::max(m_announced, end) - m_limit, needed + m_window, *room});
    m_limit += grant;
    m_ledger->outstanding += grant;
    return true;
}

UploadSpace::UploadSpace(qint64 margin, qint64 window) : m_margin(margin), m_window(window)
{
}

UploadSpace::Outcome UploadSpace::reserve(const QString& folder, qint64 announced)
{
    const std::optional<qint64> room = available(QFile::encodeName(folder), m_margin, m_ledger->outstanding);
    if (!room)
        return {};
    // An upload that does not fit gets no reservation, but the free room is still reported.
    if (announced > *room)
        return {.reservation = nullptr, .available = *room};
    return {.reservation = std::make_unique<Reservation>(m_ledger, folder, m_margin, announced, m_window),
            .available = *room};
}
