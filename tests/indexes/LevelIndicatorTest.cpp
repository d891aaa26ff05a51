#include "LevelIndicator.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Level {
    const char* label;
    double maximum;
    qint64 value;
    double shownFraction;
};

TEST(LevelIndicatorTest, KeepsExactValuesAndShowsTheirFractionOnTheBar)
{
    constexpr qint64 GiB = 1024LL * 1024 * 1024;
    for (const Level& level : {Level{"small file", 1000, 250, 0.25},
                               Level{"5 GiB file, 3 GiB in", 5.0 * GiB, 3 * GiB, 0.6},
                               Level{"exactly 2 GiB done", 2.0 * GiB, 2 * GiB, 1.0},
                               Level{"unknown length", -1, 123456, 0.0},
                               Level{"nothing planned", 0, 0, 0.0}}) {
        SCOPED_TRACE(level.label);
        LevelIndicator indicator;
        indicator.setMaxValue(level.maximum);
        indicator.setIntegerValue(level.value);

        EXPECT_EQ(indicator.maxValue(), level.maximum);
        EXPECT_EQ(indicator.integerValue(), level.value);
        EXPECT_EQ(indicator.minimum(), 0);
        EXPECT_GT(indicator.maximum(), 0);
        EXPECT_LE(indicator.maximum(), std::numeric_limits<int>::max());
        EXPECT_NEAR(static_cast<double>(indicator.value()) / indicator.maximum(), level.shownFraction, 1e-6);
    }
}

} // namespace
