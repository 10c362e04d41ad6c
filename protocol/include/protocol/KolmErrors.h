#pragma once
// Exception types shared by the protocol library and the windowing layer. Every one carries the
// exact English sentence the user sees in the default error box; what() returns it unchanged.
// Plain C++ on purpose: the windowing layer adds its own kinds (conversion, invalid operation)
// by deriving from EKolmError as well, so one catch of EKolmError sees them all.

#include <stdexcept>
#include <string>

// Common base of every error the Kolm tools raise.
class EKolmError : public std::runtime_error {
public:
    explicit EKolmError(const std::string& Message) : std::runtime_error(Message) {}
};

// General error: a frame or item too short, "Bad checksum.", a payload of the wrong size.
class EGeneralError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// Range error: an item index past the end of a message.
class ERangeError : public EKolmError {
public:
    using EKolmError::EKolmError;
};
