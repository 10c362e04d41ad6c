#include "ConnectionThread.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

// A connection's thread goes through the protocol's decoding and the logging of a line; a
// quarter of a megabyte leaves room for the sanitizers' larger frames as well.
constexpr std::size_t KStackBytes = std::size_t{256} << 10;

void* RunBody(void* Arg) {
    const std::unique_ptr<std::function<void()>> Body(static_cast<std::function<void()>*>(Arg));
    (*Body)();
    return nullptr;
}

} // namespace

TConnectionThread::TConnectionThread(std::function<void()> Body) {
    auto Owned = std::make_unique<std::function<void()>>(std::move(Body));
    pthread_attr_t Attr;
    int Err = pthread_attr_init(&Attr);
    if (Err == 0) {
        Err = pthread_attr_setstacksize(&Attr, KStackBytes);
        if (Err == 0) {
            Err = pthread_create(&hThread, &Attr, RunBody, Owned.get());
        }
        pthread_attr_destroy(&Attr);
    }
    if (Err != 0) {
        throw std::system_error(Err, std::generic_category(), "pthread_create");
    }
    Owned.release(); // the thread owns it now
    bStarted = true;
}

TConnectionThread::TConnectionThread(TConnectionThread&& Other) noexcept
    : hThread(Other.hThread), bStarted(std::exchange(Other.bStarted, false)) {}

TConnectionThread& TConnectionThread::operator=(TConnectionThread&& Other) noexcept {
    if (bStarted) {
        std::terminate();
    }
    hThread = Other.hThread;
    bStarted = std::exchange(Other.bStarted, false);
    return *this;
}

TConnectionThread::~TConnectionThread() {
    if (bStarted) {
        std::terminate();
    }
}

void TConnectionThread::Join() {
    if (bStarted) {
        pthread_join(hThread, nullptr);
        bStarted = false;
    }
}
