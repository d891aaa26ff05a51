#include "LibraryOpening.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool isCloseOnExec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// What a library opened on the path inside the scope is close-on-exec once the scope ends;
// descriptors on other files are left as they are.
TEST(LibraryOpening, MarksEveryDescriptorOnItsFileAndNoOther)
{
    QTemporaryDir folder;
    const std::string path = folder.filePath("file.fits").toStdString();
    const std::string other = folder.filePath("other").toStdString();
    FILE* written = nullptr;
    int reread = -1;
    const int unrelated = open(other.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(unrelated, 0);
    {
        const LibraryOpening opening(path);
        written = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(written, nullptr);
        reread = open(path.c_str(), O_RDONLY);
        ASSERT_GE(reread, 0);
        EXPECT_FALSE(isCloseOnExec(fileno(written)));
    }
    EXPECT_TRUE(isCloseOnExec(fileno(written)));
    EXPECT_TRUE(isCloseOnExec(reread));
    EXPECT_FALSE(isCloseOnExec(unrelated));
    std::fclose(written);
    close(reread);
    close(unrelated);

    // A file the library never made leaves nothing to mark.
    { const LibraryOpening opening(folder.filePath("missing").toStdString()); }
}

// Other threads make and close descriptors of their own (the HTTP server accepts) while a
// conversion's opening ends: the marking looks only at the file behind each descriptor, never
// at a descriptor another thread may be making or closing.
TEST(LibraryOpening, LeavesOtherThreadsDescriptorsAlone)
{
    QTemporaryDir folder;
    const std::string path = folder.filePath("file.fits").toStdString();
    std::atomic<bool> done = false;
    std::thread accepting([&done] {
        while (!done) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                continue;
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::yield();
            close(pair[0]);
            close(pair[1]);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const LibraryOpening opening(path);
        FILE* written = std::fopen(path.c_str(), "w+b");
        EXPECT_NE(written, nullptr);
        if (!written)
            break; // the thread is still to be joined
        std::fclose(written);
    }
    done = true;
    accepting.join();
}

} // namespace
