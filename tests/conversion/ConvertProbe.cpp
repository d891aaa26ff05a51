// Converts one image in a process of its own, so that a test can limit the process or measure
// its peak memory. Usage: noctiplex-convert-probe [--max-file-bytes N] input output
// Exit status 0 when the conversion succeeded, 1 when it failed, 2 for a usage error.
#include "Convert.h"
#include "ImageLoader.h"
#include "RawImageRep.h"

#include <QString>

#include <csignal>
#include <cstdlib>
#include <cstring>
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
    return Convert(QString::fromLocal8Bit(argv[first]), QString::fromLocal8Bit(argv[first + 1])) ? 0 : 1;
}
