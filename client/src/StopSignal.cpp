#include <client/StopSignal.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

TStopSignal::TStopSignal() {
    int Ends[2];
    if (::pipe2(Ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    hRead = Ends[0];
    hWrite = Ends[1];
}

TStopSignal::~TStopSignal() {
    ::close(hRead);
    ::close(hWrite);
}

void TStopSignal::Request() {
    const int Saved = errno; // a signal handler leaves errno as it found it
    bRequested.store(true);
    const char Byte = 1;
    // A full pipe is readable already: a lost byte loses nothing.
    [[maybe_unused]] const auto Written = ::write(hWrite, &Byte, 1);
    errno = Saved;
}

TInterrupt TStopSignal::Interrupt() const {
    // The pipe stays readable (the flag too): every wait after the request ends at once.
    return TInterrupt{hRead, [this] { return Requested(); }};
}
