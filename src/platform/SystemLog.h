#pragma once

#include <string>

// One line to the system log (syslog) and to standard error. The text is passed as the
// argument of a fixed format, so a percent sign in it is logged literally.
namespace SystemLog {
void write(const std::string& line);
}
