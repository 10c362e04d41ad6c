// What kolmctl shows of a reply: values as write takes them, port A bit by bit.
#include <gtest/gtest.h>

#include <kolmctl/Replies.h>

using namespace kolmctl;

TEST(Replies, ValuesAtTheirWidth) {
    EXPECT_EQ(RegValueText({false, 0x17, rds8, 0x5A}), "17=5A");
    EXPECT_EQ(RegValueText({false, 0xC0, rds32, 10000}), "C0=00002710");
}

TEST(Replies, PortBitByBit) {
    EXPECT_EQ(PortTable(0xF0, 0x10B), "bit    7 6 5 4 3 2 1 0\n"
                                      "dir    I I I I O O O O  F0\n"
                                      "level  0 0 0 0 1 0 1 1  0B\n");
    EXPECT_EQ(PortLine(0xFF, 0x81), "dir IIIIIIII FF  level 10000001 81");
}
