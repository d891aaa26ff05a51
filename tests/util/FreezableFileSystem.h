#pragma once

#include <QString>

#include <sys/types.h>

// A small ext4 file system in an image file, loop-mounted at a fresh folder, that a test can
// freeze: every write to it then blocks until it is thawed, as on a disk that has stopped
// answering. Needs root and mkfs.ext4; otherwise `isMounted()` is false and `whyNot()` says why.
// Run the test in a mount namespace of its own (PRIVATE_MOUNTS).
//
// A writer blocked on a frozen file system cannot even be killed, so freeze() also starts a
// watchdog process that thaws it after `ceiling` whatever becomes of the test; thaw() stops it.
class FreezableFileSystem {
public:
    explicit FreezableFileSystem(qint64 sizeBytes);
    ~FreezableFileSystem();
    FreezableFileSystem(const FreezableFileSystem&) = delete;
    FreezableFileSystem& operator=(const FreezableFileSystem&) = delete;

    bool isMounted() const { return m_mounted; }
    QString whyNot() const { return m_whyNot; }
    // The mount point, without a trailing "/".
    QString path() const { return m_path; }

    bool freeze(int ceilingSeconds = 180);
    void thaw();

private:
    QString m_image;
    QString m_path;
    bool m_mounted = false;
    QString m_whyNot;
    qint64 m_watchdog = 0;
};
