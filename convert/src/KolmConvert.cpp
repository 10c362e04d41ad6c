/*
 * Parses text into 32-bit integers and doubles, writes doubles as text, completes error messages
 * with a full stop and encodes single code-page bytes as UTF-8. Parsing is done in the Try
 * functions, which return false on bad text and then leave Value untouched; the throwing forms
 * call them and quote the text as given in an EConvertError. No state is kept between calls, so
 * they may come in any order.
 */
#include <convert/KolmConvert.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Gives -1 for a character that is no hex digit, which TryStrToInt tests as a negative digit.
int HexDigitValue(char C) {
    if (C >= '0' && C <= '9') {
        return C - '0';
    }
    if (C >= 'A' && C <= 'F') {
        return C - 'A' + 10;
    }
    if (C >= 'a' && C <= 'f') {
        return C - 'a' + 10;
    }
    return -1;
}

// A plain comparison also holds for bytes above 0x7F, which may be negative as char and must not
// go to std::isdigit uncast.
bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}

// With Trailing false the blanks at the end stay, so TryStrToInt refuses "12 " while TryStrToFloat
// takes it. The result is a view into the caller's text, not a copy.
std::string_view TrimBlanks(std::string_view S, bool Trailing) {
    while (!S.empty() && S.front() == ' ') {
        S.remove_prefix(1);
    }
    while (Trailing && !S.empty() && S.back() == ' ') {
        S.remove_suffix(1);
    }
    return S;
}

} // namespace

bool TryStrToInt(std::string_view Text, std::int32_t& Value) {
    std::string_view S = TrimBlanks(Text, false);
    bool bNegative = false;
    // The sign comes before any prefix: "-$10" is -16, while "$-10" fails at the "-" as a digit.
    if (!S.empty() && (S.front() == '+' || S.front() == '-')) {
        bNegative = S.front() == '-';
        S.remove_prefix(1);
    }
    std::uint64_t Magnitude = 0;
    std::uint64_t Limit = 0;
    int Base = 10;
    if (!S.empty() && (S.front() == '$' || S.front() == 'x' || S.front() == 'X')) {
        Base = 16;
        S.remove_prefix(1);
    } else if (S.size() >= 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
        Base = 16;
        S.remove_prefix(2);
    }
    // Hex may fill all 32 bits (the bit pattern is taken); decimal must fit the signed range.
    Limit = Base == 16 ? 0xFFFFFFFFull : (bNegative ? 0x80000000ull : 0x7FFFFFFFull);
    // Catches blanks alone, a lone sign and a bare prefix such as "$" or "0x"; the loop would run
    // zero times on them and report 0.
    if (S.empty()) {
        return false;
    }
    for (char C : S) {
        int Digit = Base == 16 ? HexDigitValue(C) : (IsDigit(C) ? C - '0' : -1);
        if (Digit < 0) {
            return false;
        }
        Magnitude =
            Magnitude * static_cast<std::uint64_t>(Base) + static_cast<std::uint64_t>(Digit);
        // Tested after every digit, so Magnitude is at most 0xFFFFFFFF before the next
        // multiplication and cannot wrap in 64 bits, however long the text is.
        if (Magnitude > Limit) {
            return false;
        }
    }
    std::uint32_t Bits = static_cast<std::uint32_t>(Magnitude);
    // Negated as unsigned, where wrapping is defined: for "-2147483648" the bits 0x80000000 stay
    // as they are and read as the lowest value. "-$FFFFFFFF" gives 1.
    if (bNegative) {
        Bits = 0u - Bits;
    }
    Value = static_cast<std::int32_t>(Bits);
    return true;
}

std::int32_t StrToInt(std::string_view Text) {
    std::int32_t Value = 0;
    if (!TryStrToInt(Text, Value)) {
        throw EConvertError("'" + std::string(Text) + "' is not a valid integer value");
    }
    return Value;
}

// Copies the accepted characters into Plain in the form from_chars reads. With ',' as separator, "
// +1,5e3 " becomes "1.5e3" and gives 1500.
bool TryStrToFloat(std::string_view Text, double& Value, char DecimalSeparator) {
    std::string_view S = TrimBlanks(Text, true);
    // Check the shape ourselves, then let from_chars do the rounding on a '.'-text.
    std::string Plain;
    std::size_t I = 0;
    if (I < S.size() && (S[I] == '+' || S[I] == '-')) {
        // Only a minus is copied, because from_chars refuses a leading plus. In the exponent a
        // plus is allowed and kept.
        if (S[I] == '-') {
            Plain += '-';
        }
        ++I;
    }
    int Digits = 0;
    bool bSeparator = false;
    for (; I < S.size(); ++I) {
        if (IsDigit(S[I])) {
            ++Digits;
            Plain += S[I];
        } else if (S[I] == DecimalSeparator && !bSeparator) {
            bSeparator = true;
            Plain += '.';
        } else {
            break;
        }
    }
    // Digits counts both sides of the separator, so ".5" and "5." pass and a lone "." does not.
    if (Digits == 0) {
        return false;
    }
    if (I < S.size() && (S[I] == 'e' || S[I] == 'E')) {
        Plain += 'e';
        ++I;
        if (I < S.size() && (S[I] == '+' || S[I] == '-')) {
            Plain += S[I++];
        }
        int ExpDigits = 0;
        for (; I < S.size() && IsDigit(S[I]); ++I, ++ExpDigits) {
            Plain += S[I];
        }
        if (ExpDigits == 0) {
            return false;
        }
    }
    // Whatever stopped the scan early is refused here: in "1.2.3" the second separator ends the
    // digit loop and is left over.
    if (I != S.size()) {
        return false;
    }
    double Result = 0;
    auto [End, Ec] = std::from_chars(Plain.data(), Plain.data() + Plain.size(), Result);
    // from_chars reports result_out_of_range for overflow and for underflow; underflow to
    // zero or a denormal is a valid small number, overflow is not.
    if (End != Plain.data() + Plain.size()) {
        return false;
    }
    if (Ec == std::errc::result_out_of_range) {
        // from_chars leaves Result unchanged when out of range, so strtod tells the two cases
        // apart: "1e400" comes back infinite and is refused, "1e-400" is accepted.
        double Approx = std::strtod(Plain.c_str(), nullptr);
        if (std::isinf(Approx)) {
            return false;
        }
        Result = Approx;
    } else if (Ec != std::errc()) {
        return false;
    }
    Value = Result;
    return true;
}

double StrToFloat(std::string_view Text, char DecimalSeparator) {
    double Value = 0;
    if (!TryStrToFloat(Text, Value, DecimalSeparator)) {
        throw EConvertError("'" + std::string(Text) + "' is not a valid floating point value");
    }
    return Value;
}

// Splits the value into significant digits and a decimal exponent, then places the separator by
// hand. For 9999.5 the digits are "99995" and the exponent 3, so four digits go before the
// separator.
std::string FloatToStr(double Value, char DecimalSeparator) {
    constexpr int KPrecision = 15;
    if (std::isnan(Value)) {
        return "NAN";
    }
    if (std::isinf(Value)) {
        return Value < 0 ? "-INF" : "INF";
    }
    // Negative zero compares equal too and so loses its sign.
    if (Value == 0) {
        return "0";
    }
    // Fifteen significant digits, rounded once by the C library: d.dddddddddddddde+X.
    char Buf[40];
    // One digit stands before the point, hence one less after it.
    std::snprintf(Buf, sizeof Buf, "%.*e", KPrecision - 1, Value);
    std::string_view S(Buf);
    std::string Result;
    if (S.front() == '-') {
        Result += '-';
        S.remove_prefix(1);
    }
    std::size_t EPos = S.find('e');
    std::string Digits;
    // Keeping digits only drops the point, whichever character the C locale prints for it.
    for (char C : S.substr(0, EPos)) {
        if (IsDigit(C)) {
            Digits += C;
        }
    }
    int Exponent = std::atoi(std::string(S.substr(EPos + 1)).c_str());
    while (Digits.size() > 1 && Digits.back() == '0') {
        Digits.pop_back();
    }
    const int Count = static_cast<int>(Digits.size());

    // The exponent is the one after rounding: 999999999999999.9 rounds up to 1 with exponent 15
    // and is written "1E15".
    if (Exponent >= KPrecision || Exponent < -5) {
        Result += Digits[0];
        if (Count > 1) {
            Result += DecimalSeparator;
            Result.append(Digits, 1);
        }
        Result += 'E';
        Result += std::to_string(Exponent);
        return Result;
    }
    if (Exponent < 0) {
        Result += '0';
        Result += DecimalSeparator;
        // Zeros between the separator and the first digit: 0.05 has exponent -2 and gets one.
        Result.append(static_cast<std::size_t>(-Exponent - 1), '0');
        Result += Digits;
        return Result;
    }
    const int IntDigits = Exponent + 1;
    // Puts back the integer zeros trimmed above: 10000 is down to "1" with exponent 4, so four are
    // added.
    if (Count <= IntDigits) {
        Result += Digits;
        Result.append(static_cast<std::size_t>(IntDigits - Count), '0');
    } else {
        Result.append(Digits, 0, static_cast<std::size_t>(IntDigits));
        Result += DecimalSeparator;
        Result.append(Digits, static_cast<std::size_t>(IntDigits));
    }
    return Result;
}

std::string ErrorBoxText(std::string_view Message) {
    std::string Text(Message);
    // "?" lies above "." and gets a full stop, "!" and ")" lie below and get none. The unsigned
    // casts keep bytes from 0x80 up above "." where char is signed.
    if (!Text.empty() &&
        static_cast<unsigned char>(Text.back()) > static_cast<unsigned char>('.')) {
        Text += '.';
    }
    return Text;
}

std::string AnsiCharToUtf8(std::uint8_t C) {
    // 0x80..0x9F are the code page's own; the five bytes it leaves free map to the same code
    // point, as the platform's conversion does. Everything else is Latin-1.
    static constexpr char16_t K80To9F[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    char32_t U = (C >= 0x80 && C <= 0x9F) ? K80To9F[C - 0x80] : C;
    std::string Out;
    // Three lengths are enough, as no value here exceeds 16 bits. 0xE9 becomes C3 A9, and 0x80,
    // mapped to 0x20AC, becomes E2 82 AC.
    if (U < 0x80) {
        Out += static_cast<char>(U);
    } else if (U < 0x800) {
        Out += static_cast<char>(0xC0 | (U >> 6));
        Out += static_cast<char>(0x80 | (U & 0x3F));
    } else {
        Out += static_cast<char>(0xE0 | (U >> 12));
        Out += static_cast<char>(0x80 | ((U >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (U & 0x3F));
    }
    return Out;
}
