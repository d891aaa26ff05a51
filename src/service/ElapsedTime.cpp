#include "ElapsedTime.h"

#include <charconv>
#include <cmath>
#include <string>

QString elapsedSecondsText(double seconds)
{
    const double rounded = std::round(seconds * 100.0) / 100.0;
    char digits[64];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, rounded);
    std::string text(digits, written.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}
