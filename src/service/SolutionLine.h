#pragma once

#include "SolutionValue.h"

#include <QString>

#include <optional>

// The solver suite's solution lines: "ra_center ", "dec_center ", "orientation " or "pixscale "
// (case-sensitive, the blank included) at the start of a line, then a number as the line's
// second blank-separated word.
namespace SolutionLine {

struct Parsed {
    SolutionValue field;
    std::optional<double> value; // absent when the second word is missing or no number
};

// Nothing for a line that is no solution line.
std::optional<Parsed> parse(const QString& line);

// strtod's reading in the C locale, whatever the process locale: the whole text must be one
// number (decimal point ".", optional exponent; hexadecimal, inf and nan forms count), with no
// white space before it and nothing after it.
std::optional<double> parseNumber(const QString& text);

} // namespace SolutionLine
