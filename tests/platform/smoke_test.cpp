// Placeholder so the platform test program exists.
#include <gtest/gtest.h>

#include "platform/platform.h"

TEST(PlatformSmoke, StatusDefaultsToOk) { EXPECT_TRUE(zeltar::platform::Status{}.ok()); }
