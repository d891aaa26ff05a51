#pragma once

#include <QString>

// A small tmpfs mounted at a fresh folder, for tests that need another file system or a full
// disk. Mounting needs root; otherwise `isMounted()` is false and `whyNot()` says why.
// Unmounted (lazily, so an open descriptor cannot keep it) and removed by the destructor.
class SmallFileSystem {
public:
    explicit SmallFileSystem(qint64 sizeBytes = 4 * 1024 * 1024);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool isMounted() const { return m_mounted; }
    QString whyNot() const { return m_whyNot; }
    // The mount point, without a trailing "/".
    QString path() const { return m_path; }

private:
    QString m_path;
    bool m_mounted = false;
    QString m_whyNot;
};
