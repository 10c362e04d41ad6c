#include "HostThread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace kolmctl {

namespace {

// Enough for a host's lookup by name, the decoding of its reply and its JSON document, with
// room for the sanitizers' larger frames.
constexpr std::size_t KStackBytes = std::size_t{512} << 10;

void* RunBody(void* Arg) {
    const std::unique_ptr<std::function<void()>> Body(static_cast<std::function<void()>*>(Arg));
    (*Body)();
    return nullptr;
}

} // namespace

THostThread::THostThread(std::function<void()> Body) {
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
    bOwned = true;
}

THostThread::THostThread(THostThread&& Other) noexcept
    : hThread(Other.hThread), bOwned(std::exchange(Other.bOwned, false)) {}

THostThread::~THostThread() {
    if (bOwned) {
        std::terminate();
    }
}

void THostThread::Join() {
    if (std::exchange(bOwned, false)) {
        pthread_join(hThread, nullptr);
    }
}

void THostThread::Detach() {
    if (std::exchange(bOwned, false)) {
        pthread_detach(hThread);
    }
}

} // namespace kolmctl
