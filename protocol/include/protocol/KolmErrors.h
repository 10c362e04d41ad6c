#pragma once
// The base of the tools' errors and the protocol's own two. Every one carries the exact English
// sentence the user sees in the default error box; what() returns it unchanged. Plain C++ on
// purpose: every other room's exception types (the windowing layer's conversion and invalid
// operation among them) derive from EKolmError as well, so one catch of EKolmError sees them all.
// A program that breaks an interface's rules (a second TProtocolStartup, say) gets
// std::logic_error instead: a fault of the program, not an error of the tools.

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
