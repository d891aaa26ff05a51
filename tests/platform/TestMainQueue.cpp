#include "MainQueue.h"

#include <gtest/gtest.h>

// A wait on the main thread for work that only the main thread runs would never end: the misuse
// ends the process in every build instead.
TEST(MainQueueDeathTest, CallOnTheMainThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MainQueue::call([] {}), "MainQueue::call called on the main thread");
}
