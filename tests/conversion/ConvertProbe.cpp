// Converts one image in a process of its own, so that a test can limit the process or measure
// its peak memory. Usage: noctiplex-convert-probe [--max-file-bytes N] input output
// Exit status 0 when the conversion succeeded, 1 when it failed, 2 for a usage error. Prints the
// line "peak-kib N": the process's own peak resident memory. The parent's rusage cannot tell it,
// since a spawned child shares the parent's memory until it execs and inherits that peak.
#include "Convert.h"
#include "ImageLoader.h"
#include "RawImageRep.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    int first = 1;
    if (argc == 5 && std::strcmp(argv[1], "--max-file-bytes") == 0) {
        // A write past the limit then fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        const rlimit fileSize{.rlim_cur = limit, .rlim_max = limit};
        if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            return 2;
        first = 3;
    } else if (argc != 3) {
        return 2;
    }
    ImageLoader::registerImageRepClass<RawImageRep>();
    const bool converted = Convert(QString::fromLocal8Bit(argv[first]), QString::fromLocal8Bit(argv[first + 1]));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            std::printf("peak-kib %ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
    return converted ? 0 : 1;
}
