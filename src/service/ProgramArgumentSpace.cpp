#include "ProgramArgumentSpace.h"

#include <algorithm>
#include <climits>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Linux gives the strings of execve's arguments and environment, with their pointers, a quarter
// of the stack limit, never more than three quarters of its own 8 MiB default stack and never
// less than 32 pages.
constexpr long KERNEL_CEILING = 6L * 1024 * 1024;
constexpr long KERNEL_FLOOR = 32L * 4096;
// The program's path (twice: as the file and as the first argument), the interpreter of a
// script, and the one environment entry: the private temporary folder's path.
constexpr long RESERVED = 4L * (PATH_MAX + static_cast<long>(sizeof(char*)));

} // namespace

qsizetype programArgumentSpace()
{
    long space = ::sysconf(_SC_ARG_MAX);
    if (space <= 0)
        space = KERNEL_FLOOR;
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        space = std::min<long>(space, static_cast<long>(stack.rlim_cur / 4));
    space = std::clamp(space, KERNEL_FLOOR, KERNEL_CEILING);
    return space - RESERVED;
}
