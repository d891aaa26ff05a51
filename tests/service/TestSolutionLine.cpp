/*
 * Checks that SolutionLine::parse recognises a solver output line only by its exact lower-case key
 * followed by a space, then reads the rest as a number or leaves the value empty. The same table
 * runs twice, once in the default locale and once under a decimal-comma locale, so parsing cannot
 * depend on the process locale. parseNumber is also tested directly on infinity, NaN, an empty
 * string and an embedded null character.
 */
#include "SolutionLine.h"
#include "SolverTestWindow.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace {

using Field = SolverDelegate::SolutionValue;

// One table row: the input line, whether parse returns anything, and, when it does, the expected
// field and the optional number.
struct LineCase {
    const char* line;
    bool isSolutionLine;
    Field field;
    std::optional<double> value;
};

// A recognised key with an unreadable number (a comma, a trailing carriage return or letter, a tab
// before it) still yields a line, only with no value. Other case, a leading space, a missing space
// after the key, or a longer key is not a solution line at all.
const LineCase LINE_CASES[] = {
    {"ra_center 83.6331", true, Field::RaCenter, 83.6331},
    {"dec_center -5.391", true, Field::DecCenter, -5.391},
    {"pixscale 1.23 arcsec/pix", true, Field::PixelScale, 1.23},
    {"orientation  12.5", true, Field::Orientation, 12.5},
    {"ra_center 1e2", true, Field::RaCenter, 100.0},
    {"ra_center +0x10", true, Field::RaCenter, 16.0},
    {"ra_center 1,5", true, Field::RaCenter, std::nullopt},
    {"ra_center abc", true, Field::RaCenter, std::nullopt},
    {"ra_center ", true, Field::RaCenter, std::nullopt},
    {"ra_center 83.6\r", true, Field::RaCenter, std::nullopt},
    {"ra_center 83.6x", true, Field::RaCenter, std::nullopt},
    {"ra_center \t83.6", true, Field::RaCenter, std::nullopt},
    {"ra_center", false, Field::RaCenter, std::nullopt},
    {"RA_CENTER 83.6", false, Field::RaCenter, std::nullopt},
    {" ra_center 83.6", false, Field::RaCenter, std::nullopt},
    {"ra_center_hms 05:34:32", false, Field::RaCenter, std::nullopt},
};

// Shared by both tests so the locale test checks exactly the same expectations.
void expectTable()
{
    for (const LineCase& row : LINE_CASES) {
        SCOPED_TRACE(row.line);
        const auto parsed = SolutionLine::parse(QString::fromLatin1(row.line));
        // Stops at the first row whose recognition differs, since its field and value checks would
        // be meaningless.
        ASSERT_EQ(parsed.has_value(), row.isSolutionLine);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->field, row.field);
        // Compares optionals, so "ra_center 1,5" must give a line with no value, not 1 or 1.5.
        EXPECT_EQ(parsed->value, row.value);
    }
}

TEST(SolutionLine, ParsesPrefixesAndNumbers)
{
    expectTable();
}

// A locale with a decimal comma must not let "1,5" pass or "83.6331" fail.
TEST(SolutionLine, IgnoresTheProcessLocale)
{
    // Copied into a std::string because the text setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps)";
    expectTable();
    // Restores the saved locale so later tests in the process run under the original one.
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(SolutionLine, ReadsInfinityAndNaN)
{
    EXPECT_TRUE(std::isinf(*SolutionLine::parseNumber(QStringLiteral("-inf"))));
    EXPECT_TRUE(std::isnan(*SolutionLine::parseNumber(QStringLiteral("nan"))));
    // An empty string gives no number rather than zero.
    EXPECT_FALSE(SolutionLine::parseNumber(QString()));
    // A null character inside the text makes the whole parse fail, so the input is not read as
    // just "1".
    EXPECT_FALSE(SolutionLine::parseNumber(QStringLiteral("1") + QChar(0) + QStringLiteral("2")));
}

} // namespace
