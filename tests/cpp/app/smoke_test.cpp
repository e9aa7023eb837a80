/*
 * Pins the default settings at 14 entries; adding one fails here.
 */
#include <gtest/gtest.h>
#include "app/settings.h"
TEST(Smoke, Defaults) { EXPECT_EQ(lorvane::app::defaultSettings().size(), 14u); }
