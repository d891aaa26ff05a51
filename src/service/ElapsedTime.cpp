#include "ElapsedTime.h"

#include <charconv>
#include <cmath>

namespace {

// The longest fixed-notation double: a sign, 309 digits, a point and the shortest fraction.
constexpr size_t FIXED_TEXT_MAX = 512;

} // namespace

QString elapsedSecondsText(double seconds)
{
    // Fixed notation, so that no value comes out as "1e+22" without a point; + 0.0 turns a
    // rounded -0.0 into 0.0.
    const double rounded = std::round(seconds * 100.0) / 100.0 + 0.0;
    char buffer[FIXED_TEXT_MAX];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed).ptr;
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}
