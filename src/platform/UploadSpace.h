#pragma once

#include "HttpLimits.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Disk space promised to uploads whose bodies are still arriving. An upload fits when its head
// arrives if the free space of the folder's file system, less a margin and what other uploads
// hold, takes its announced length; it then holds only a window ahead of what it has written,
// and takes more as its body comes. So clients that announce large bodies and send slowly hold
// little and keep no genuine upload out, and uploads together never write into the margin: one
// that finds no room to go on fails. Used from the server's one thread.
class UploadSpace {
    struct Ledger {
        // Promised to uploads and not yet written.
        qint64 outstanding = 0;
    };

public:
    // The part of one upload's body that it may write.
    class Reservation {
    public:
        Reservation(std::shared_ptr<Ledger> ledger, const QString& folder, qint64 margin, qint64 announced,
                    qint64 window);
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        // Makes the reservation cover the body up to `end` bytes, `written` of which are on disk
        // by now, taking up to another window when it must grow. False when the disk has no room.
        bool cover(qint64 end, qint64 written);

    private:
        std::shared_ptr<Ledger> m_ledger;
        QByteArray m_folder;
        qint64 m_margin;
        qint64 m_announced;
        qint64 m_window;
        // Bytes of the body covered, and those of them known to be written.
        qint64 m_limit = 0;
        qint64 m_written = 0;
    };

    struct Outcome {
        // Null when the bytes do not fit, or the free space cannot be read.
        std::unique_ptr<Reservation> reservation;
        // Free bytes of the folder's file system less the margin and the other reservations.
        qint64 available = 0;
    };

    explicit UploadSpace(qint64 margin = HttpLimits::UPLOAD_DISK_MARGIN,
                         qint64 window = HttpLimits::UPLOAD_RESERVATION_WINDOW);

    Outcome reserve(const QString& folder, qint64 announced);

private:
    qint64 m_margin;
    qint64 m_window;
    std::shared_ptr<Ledger> m_ledger = std::make_shared<Ledger>();
};
