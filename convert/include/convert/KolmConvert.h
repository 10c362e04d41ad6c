// Text conversions and the exception kinds the windows raise (EKolmErrors, as the protocol's).
// Plain C++ (no Qt), so that code below the windows can share them.
//
// Every exception carries the exact English sentence as what(); the error box adds the final
// full stop (see ErrorBoxText), so messages are raised without it where the sentence has none.
#pragma once

#include <protocol/KolmErrors.h>

#include <cstdint>
#include <string>
#include <string_view>

// Text that does not convert to a number (or a hex field that does not parse).
class EConvertError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// An operation that cannot run in the current state ("No register offset selected.").
class EInvalidOperation : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// Whole number from text, signed 32-bit. Accepted: leading blanks (spaces only), an optional
// "+" or "-", then either decimal digits, or a hex prefix ("$", "0x", "0X", "x" or "X")
// followed by hex digits; nothing may follow the digits. Decimal values must lie in
// -2147483648 .. 2147483647; hex values may use all 32 bits (up to FFFFFFFF) and are taken as
// the two's-complement bit pattern, so "$FFFFFFFF" is -1.
// Throws EConvertError "'<text>' is not a valid integer value" with the text as given.
std::int32_t StrToInt(std::string_view Text);
bool TryStrToInt(std::string_view Text, std::int32_t& Value);

// Floating-point number from text. Accepted: blanks (spaces) around it, an optional sign,
// digits with at most one DecimalSeparator (at least one digit in all), an optional exponent
// "e"/"E" with optional sign and at least one digit. No thousands separators, no "inf"/"nan";
// a value beyond the range of double is refused.
// Throws EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view Text, char DecimalSeparator = '.');
bool TryStrToFloat(std::string_view Text, double& Value, char DecimalSeparator = '.');

// General text of a floating-point number: at most 15 significant digits, no trailing zeros,
// the separator only when there is a fractional part. Fixed notation while the integer part
// has at most 15 digits and the magnitude is at least 0.00001, otherwise scientific ("1E20",
// "1.5E-7"). 10000 gives "10000", 9999.5 gives "9999.5", 0 gives "0"; infinities and NaN give
// "INF", "-INF" and "NAN".
std::string FloatToStr(double Value, char DecimalSeparator = '.');

// The text the default error box shows for an exception message: the message with a full stop
// appended when the code of its last character (taken as an unsigned byte) is above that of
// "."; an empty message stays empty.
std::string ErrorBoxText(std::string_view Message);

// One byte of the Windows Western code page the device's tools were made for, as UTF-8: how the
// tools show a message's MID character.
std::string AnsiCharToUtf8(std::uint8_t C);
