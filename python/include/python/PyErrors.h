// The errors of the Python package, as C++ exceptions that the module turns into Python's: each
// carries the sentence the user reads. Kept free of Python so that the device's code here is
// plain C++ and runs in the sanitizer builds like every other room's.
#pragma once

#include <protocol/KolmErrors.h>

#include <functional>

namespace kolmpkg {

// The device answered with an error message: what() holds its lines.
class EDeviceError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// A frame that cannot be decoded, or a reply that does not answer what was asked.
class EProtocolError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// No connection, or the connection was lost.
class EConnectionError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// The device closed the connection while an answer was awaited.
class EConnectionReset : public EConnectionError {
public:
    using EConnectionError::EConnectionError;
};

// Nothing came within the time allowed.
class ETimeoutError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// A bad argument: nothing was sent.
class EValueError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// A capture file or its description cannot be opened or read.
class EFileError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// A wait was given up because the user asked to stop (Ctrl+C); the module's own error stands.
class EInterrupted : public EKolmError {
public:
    EInterrupted() : EKolmError("Interrupted.") {}
};

// Asked every few milliseconds while a call waits: true when the wait must end (Ctrl+C).
using TInterruptCheck = std::function<bool()>;

} // namespace kolmpkg
