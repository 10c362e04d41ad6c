/*
 * Pins down the text conversions through tables of input and expected result, one table per
 * behaviour. The number parsers are tested in two forms, one that reports failure by returning
 * false and one that throws EConvertError, and both must refuse the same texts. Formatting, error
 * box wording and single-byte to UTF-8 conversion are compared as exact strings. The tests share
 * no state, so they can run in any order.
 */
#include <convert/KolmConvert.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct TIntCase {
    const char* Text;
    std::int32_t Value;
};

TEST(StrToInt, AcceptsSignsDecimalAndHexPrefixes) {
    // Decimal text must fit the signed 32-bit range, but hex may fill all 32 bits and is taken as
    // a bit pattern, so $FFFFFFFF gives -1. Leading zeros don't count towards overflow:
    // $00000000000A is 10.
    const TIntCase Cases[] = {
        {"0", 0},
        {"123", 123},
        {"-123", -123},
        {"+7", 7},
        {"   42", 42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"$FF", 255},
        {"$ff", 255},
        {"0x1F", 31},
        {"0X1f", 31},
        {"x10", 16},
        {"X10", 16},
        {"-$10", -16},
        {"$7FFFFFFF", 2147483647},
        {"$FFFFFFFF", -1},
        {"$80000000", std::numeric_limits<std::int32_t>::min()},
        {"$00000000000A", 10},
    };
    for (const TIntCase& C : Cases) {
        // EXPECT failures don't stop the loop, so the trace tells which table row failed.
        SCOPED_TRACE(C.Text);
        EXPECT_EQ(StrToInt(C.Text), C.Value);
    }
}

TEST(StrToInt, RefusesWithTheTextInTheMessage) {
    // Blanks may lead but not trail, a tab is no blank, and a single sign must come before the hex
    // prefix. The last row, 10^22, exceeds even 64 bits, so it catches an accumulator that wraps.
    const char* Cases[] = {"",
                           " ",
                           "-",
                           "$",
                           "0x",
                           "12.5",
                           "12 ",
                           "1 2",
                           "2147483648",
                           "-2147483649",
                           "$100000000",
                           "abc",
                           "\t5",
                           "--1",
                           "0x-1",
                           "1e3",
                           "+-1",
                           "$G1",
                           "10000000000000000000000"};
    for (const char* Text : Cases) {
        SCOPED_TRACE(Text);
        // 99 is a marker: a refused text must leave the caller's variable untouched.
        std::int32_t Value = 99;
        EXPECT_FALSE(TryStrToInt(Text, Value));
        EXPECT_EQ(Value, 99);
        try {
            StrToInt(Text);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& E) {
            EXPECT_EQ(std::string(E.what()),
                      "'" + std::string(Text) + "' is not a valid integer value");
        }
    }
}

struct TFloatCase {
    const char* Text;
    char Separator;
    double Value;
};

TEST(StrToFloat, TakesTheUsersDecimalSeparator) {
    // Unlike integers, floats may have a trailing blank. A value too small for a double, such as
    // 1e-400, reads as 0 instead of being refused.
    const TFloatCase Cases[] = {
        {"3", '.', 3},          {"12.5", '.', 12.5},   {" 1.5 ", '.', 1.5}, {"-0.25", '.', -0.25},
        {"+2", '.', 2},         {".5", '.', 0.5},      {"5.", '.', 5},      {"1e3", '.', 1000},
        {"1.5E-2", '.', 0.015}, {"2E+2", '.', 200},    {"12,5", ',', 12.5}, {"0", '.', 0},
        {"1e-400", '.', 0},     {"10000", ',', 10000},
    };
    for (const TFloatCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        EXPECT_DOUBLE_EQ(StrToFloat(C.Text, C.Separator), C.Value);
    }
}

TEST(StrToFloat, RefusesWithTheTextInTheMessage) {
    // Overflow is refused, and a point is no fallback when the separator is a comma. The Value
    // column is unused here.
    const TFloatCase Cases[] = {
        {"", '.', 0},       {".", '.', 0},   {"12,5", '.', 0}, {"12.5", ',', 0},
        {"1.2.3", '.', 0},  {"1e", '.', 0},  {"abc", '.', 0},  {"1e400", '.', 0},
        {"-1e400", '.', 0}, {"inf", '.', 0}, {"nan", '.', 0},  {"1 000", '.', 0},
        {"0x10", '.', 0},   {"--1", '.', 0}, {"e5", '.', 0},   {"1e+", '.', 0},
    };
    for (const TFloatCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        double Value = 99;
        EXPECT_FALSE(TryStrToFloat(C.Text, Value, C.Separator));
        EXPECT_EQ(Value, 99);
        try {
            StrToFloat(C.Text, C.Separator);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& E) {
            EXPECT_EQ(std::string(E.what()),
                      "'" + std::string(C.Text) + "' is not a valid floating point value");
        }
    }
}

struct TFloatTextCase {
    double Value;
    char Separator;
    const char* Text;
};

TEST(FloatToStr, GeneralFormatWithFifteenDigits) {
    // Rounding to 15 significant digits hides binary noise: 0.1 + 0.2 is stored as
    // 0.30000000000000004 and shows as 0.3. Exponent form starts at 1E15, which needs 16 integer
    // digits, and for small values between 0.00001 and 1.25E-6. Negative zero loses its sign.
    const TFloatTextCase Cases[] = {
        {10000, '.', "10000"},
        {9999.5, '.', "9999.5"},
        {9999.5, ',', "9999,5"},
        {0, '.', "0"},
        {-0.0, '.', "0"},
        {-1.5, '.', "-1.5"},
        {0.1, '.', "0.1"},
        {0.1 + 0.2, '.', "0.3"},
        {1.0 / 3, '.', "0.333333333333333"},
        {2.0 / 3, '.', "0.666666666666667"},
        {123456789012345.0, '.', "123456789012345"},
        {1e14, '.', "100000000000000"},
        {1e15, '.', "1E15"},
        {1234567890123456.0, '.', "1.23456789012346E15"},
        {1e20, '.', "1E20"},
        {0.0001, '.', "0.0001"},
        {0.00001, '.', "0.00001"},
        {1.25e-6, '.', "1.25E-6"},
        {-1.5e-7, ',', "-1,5E-7"},
        {1e300, '.', "1E300"},
        {12.5, '.', "12.5"},
        {std::numeric_limits<double>::infinity(), '.', "INF"},
        {-std::numeric_limits<double>::infinity(), '.', "-INF"},
        {std::nan(""), '.', "NAN"},
    };
    for (const TFloatTextCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        EXPECT_EQ(FloatToStr(C.Value, C.Separator), C.Text);
    }
}

TEST(ErrorBoxText, FullStopWhenTheLastCharacterIsAboveThePoint) {
    // The last byte is compared with '.' (0x2E): '/' (0x2F) gets a stop, '-' (0x2D) doesn't. The
    // comparison must be unsigned, or 0xA9 at the end of the UTF-8 text would count as negative
    // and get none.
    const struct {
        const char* Message;
        const char* Text;
    } Cases[] = {
        {"Bad checksum.", "Bad checksum."},
        {"No register offset selected.", "No register offset selected."},
        {"'$G1' is not a valid integer value", "'$G1' is not a valid integer value."},
        {"Error 5", "Error 5."},
        {"Path /", "Path /."},
        {"Stop!", "Stop!"},
        {"a-", "a-"},
        {"(x)", "(x)"},
        {"trailing blank ", "trailing blank "},
        {"caf\xC3\xA9", "caf\xC3\xA9."},
        {"", ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Message);
        EXPECT_EQ(ErrorBoxText(C.Message), C.Text);
    }
}

} // namespace

TEST(AnsiCharToUtf8, WesternCodePageWithItsFreeBytesKept) {
    struct TCase {
        std::uint8_t Byte;
        const char* Utf8;
    };
    // 0x80 maps to the euro sign, while 0x81, which has no character in the code page, keeps its
    // own number as U+0081.
    const TCase Cases[] = {
        {'R', "R"},       {0x00, ""},       {0x7F, "\x7F"},   {0x80, "\u20AC"}, {0x81, "\u0081"},
        {0x8A, "\u0160"}, {0x9F, "\u0178"}, {0xA0, "\u00A0"}, {0xE9, "\u00E9"}, {0xFF, "\u00FF"},
    };
    for (const auto& Case : Cases) {
        // A C string ends at its first NUL, so the one-byte result for 0 has to be built with an
        // explicit length.
        const std::string Expected = Case.Byte == 0 ? std::string(1, '\0') : Case.Utf8;
        // Without the cast the byte would print as a character, not a number.
        EXPECT_EQ(AnsiCharToUtf8(Case.Byte), Expected) << static_cast<int>(Case.Byte);
    }
}
