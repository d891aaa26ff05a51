// Preloaded into the app (LD_PRELOAD) by tests that must catch a file copy or a removal in the
// middle: each copy step (sendfile) and each removal of a file (unlink) first waits the
// milliseconds that NOCTIPLEX_TEST_FILE_DELAY_MS gives. Without it nothing changes.

#include <cstdlib>
#include <dlfcn.h>
#include <sys/types.h>
#include <time.h>

namespace {

void waitTheDelay()
{
    const char* text = std::getenv("NOCTIPLEX_TEST_FILE_DELAY_MS");
    if (!text)
        return;
    const long milliseconds = std::strtol(text, nullptr, 10);
    const timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t sendfile(int out, int in, off_t* offset, size_t count)
{
    static const auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    waitTheDelay();
    return real(out, in, offset, count);
}

int unlink(const char* path)
{
    static const auto real = next<int (*)(const char*)>("unlink");
    waitTheDelay();
    return real(path);
}

} // extern "C"
