/*
 * Writes each line twice: to syslog as a user notice, and to standard error.
 */
#include "SystemLog.h"

#include <cstdio>
#include <syslog.h>

namespace SystemLog {

void write(const std::string& line)
{
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    std::fprintf(stderr, "noctiplex: %s\n", line.c_str());
}

} // namespace SystemLog
