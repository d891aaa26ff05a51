#pragma once

#include "HttpLimits.h"

#include <QString>

#include <memory>

// Disk space promised to uploads whose bodies are still arriving. An upload reserves its
// announced length when its head arrives, and fits when the free space of the folder's file
// system, less what earlier uploads have still to write and a margin, holds it; so clients that
// announce large bodies and then send slowly cannot together fill the disk. Used from the
// server's one thread.
class UploadSpace {
    struct Ledger {
        qint64 outstanding = 0;
    };

public:
    // What one upload has still to write; given back as it is written, and all of it when the
    // reservation goes.
    class Reservation {
    public:
        Reservation(std::shared_ptr<Ledger> ledger, qint64 bytes);
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        void written(qint64 bytes);

    private:
        std::shared_ptr<Ledger> m_ledger;
        qint64 m_left;
    };

    struct Outcome {
        // Null when the bytes do not fit, or the free space cannot be read.
        std::unique_ptr<Reservation> reservation;
        // Free bytes of the folder's file system less the margin and the other reservations.
        qint64 available = 0;
    };

    explicit UploadSpace(qint64 margin = HttpLimits::UPLOAD_DISK_MARGIN);

    Outcome reserve(const QString& folder, qint64 bytes);

private:
    qint64 m_margin;
    std::shared_ptr<Ledger> m_ledger = std::make_shared<Ledger>();
};
