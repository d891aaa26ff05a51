#include "UploadSpace.h"

#include <QFile>

#include <algorithm>
#include <sys/statvfs.h>

UploadSpace::Reservation::Reservation(std::shared_ptr<Ledger> ledger, qint64 bytes)
    : m_ledger(std::move(ledger)), m_left(bytes)
{
    m_ledger->outstanding += m_left;
}

UploadSpace::Reservation::~Reservation()
{
    m_ledger->outstanding -= m_left;
}

void UploadSpace::Reservation::written(qint64 bytes)
{
    const qint64 given = std::min(bytes, m_left);
    m_left -= given;
    m_ledger->outstanding -= given;
}

UploadSpace::UploadSpace(qint64 margin) : m_margin(margin)
{
}

UploadSpace::Outcome UploadSpace::reserve(const QString& folder, qint64 bytes)
{
    struct statvfs info {};
    if (folder.isEmpty() || ::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return {};
    const qint64 free = static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
    const qint64 available = std::max<qint64>(free - m_margin - m_ledger->outstanding, 0);
    if (bytes > available)
        return {.reservation = nullptr, .available = available};
    return {.reservation = std::make_unique<Reservation>(m_ledger, bytes), .available = available};
}
