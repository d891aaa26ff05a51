/*
 * Sums the sizes of the regular files a process holds open under a folder, by walking the links in
 * /proc/<pid>/fd: each target is matched against the folder as a byte prefix, then stat follows
 * the link to the open file itself, so a file without a name still counts.
 */
#include "OpenFiles.h"

#include <QFile>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

qint64 openFileBytes(qint64 pid, const QString& folder)
{
    const QByteArray prefix = QFile::encodeName(folder);
    qint64 total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // An unnamed file shows as "<folder>#<inode> (deleted)".
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error || !QByteArray::fromStdString(target.string()).startsWith(prefix))
            continue;
        struct stat info {};
        // S_ISREG leaves out the pipes and sockets that may share the prefix check.
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            total += info.st_size;
    }
    return total;
}
