/*
 * Creates a unique folder under /tmp and points HOME, the four XDG variables and TMPDIR into
 * subfolders of it. mkdtemp fails only by aborting the process, and every variable is overwritten.
 * For example, prefix "bench" gives "/tmp/bench-" plus six random characters, with "config",
 * "cache" and the other subfolders under it.
 */
#include "ScratchHome.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace ScratchHome {

std::string make(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    const std::string& home = pattern;
    setenv("HOME", home.c_str(), 1);
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"},
                                           std::pair{"XDG_CONFIG_HOME", "/config"},
                                           std::pair{"XDG_CACHE_HOME", "/cache"},
                                           std::pair{"XDG_RUNTIME_DIR", "/runtime"},
                                           std::pair{"TMPDIR", "/tmp"}}) {
        const std::string path = home + folder;
        // Each subfolder is mode 0700; a failing mkdir is ignored, and the variable is set
        // regardless.
        mkdir(path.c_str(), 0700);
        setenv(variable, path.c_str(), 1);
    }
    return home;
}

} // namespace ScratchHome
