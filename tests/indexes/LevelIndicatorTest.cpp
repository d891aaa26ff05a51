/*
 * Checks that a LevelIndicator keeps the exact 64-bit value and maximum it is given, while its bar
 * stays in int range. Each row checks the bar's fraction and the text shown.
 */
#include "LevelIndicator.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Level {
    const char* label;
    double maximum;
    qint64 value;
    double shownFraction;
    const char* text;
};

// The bar shows how far it is, and its text the counts themselves.
TEST(LevelIndicatorTest, KeepsExactValuesAndShowsTheirFractionOnTheBar)
{
    constexpr qint64 GiB = 1024LL * 1024 * 1024;
    for (const Level& level : {Level{"small file", 1000, 250, 0.25, "250 of 1000"},
                               Level{"5 GiB file, 3 GiB in", 5.0 * GiB, 3 * GiB, 0.6, "3221225472 of 5368709120"},
                               Level{"exactly 2 GiB done", 2.0 * GiB, 2 * GiB, 1.0, "2147483648 of 2147483648"},
                               Level{"unknown length", -1, 123456, 0.0, "123456"},
                               Level{"nothing planned", 0, 0, 0.0, "0 of 0"}}) {
        SCOPED_TRACE(level.label);
        LevelIndicator indicator;
        indicator.setMaxValue(level.maximum);
        // 5 GiB exceeds the int range, so the bar must show the fraction on a smaller scale while
        // maxValue() and integerValue() stay exact.
        indicator.setIntegerValue(level.value);

        EXPECT_EQ(indicator.maxValue(), level.maximum);
        EXPECT_EQ(indicator.integerValue(), level.value);
        EXPECT_EQ(indicator.minimum(), 0);
        // The bar's maximum stays above 0 even for a maximum of 0 or −1, so the fraction never
        // divides by zero.
        EXPECT_GT(indicator.maximum(), 0);
        EXPECT_LE(indicator.maximum(), std::numeric_limits<int>::max());
        EXPECT_NEAR(static_cast<double>(indicator.value()) / indicator.maximum(), level.shownFraction, 1e-6);
        EXPECT_TRUE(indicator.isTextVisible());
        EXPECT_EQ(indicator.text().toStdString(), level.text);
    }
}

} // namespace
