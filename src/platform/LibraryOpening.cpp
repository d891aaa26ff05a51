#include "LibraryOpening.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::shared_mutex& openings()
{
    static std::shared_mutex mutex;
    return mutex;
}

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

// Marks close-on-exec every descriptor of this process on the file `path` names. A path that
// names nothing (the library failed to make it) leaves nothing to mark.
void markCloseOnExec(const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return;
    const std::unique_ptr<DIR, FolderCloser> descriptors(opendir("/proc/self/fd"));
    if (!descriptors)
        return;
    const int listing = dirfd(descriptors.get());
    while (const dirent* entry = readdir(descriptors.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == listing)
            continue;
        // The file behind the descriptor is read through its /proc link, never through the
        // descriptor itself: other threads make and close theirs meanwhile.
        struct stat held {};
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        if (stat(link.c_str(), &held) != 0 || held.st_dev != file.st_dev || held.st_ino != file.st_ino)
            continue;
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

LibraryOpening::LibraryOpening(std::string path) : m_path(std::move(path)), m_opening(openings()) {}

LibraryOpening::~LibraryOpening()
{
    markCloseOnExec(m_path);
}

std::unique_lock<std::shared_mutex> blockLibraryOpenings()
{
    return std::unique_lock<std::shared_mutex>(openings());
}
