#include "DClientSocks.h"
#include <gtest/gtest.h>
TEST(MotorolaWord, SwapsBytes) {
    EXPECT_EQ(MotorolaWord(0x494F), 0x4F49);
}
