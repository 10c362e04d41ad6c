/*
 * Runs a callable on a POSIX thread whose stack size the caller picks. The callable travels to the
 * thread on the heap, and bOwned marks the object that must still Join or Detach before it is
 * destroyed or assigned to.
 */
#include <link/SmallStackThread.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

void* RunBody(void* Arg) {
    const std::unique_ptr<std::function<void()>> Body(static_cast<std::function<void()>*>(Arg));
    (*Body)();
    return nullptr;
}

} // namespace

TSmallStackThread::TSmallStackThread(std::size_t StackBytes, std::function<void()> Body) {
    auto Owned = std::make_unique<std::function<void()>>(std::move(Body));
    pthread_attr_t Attr;
    int Err = pthread_attr_init(&Attr);
    if (Err == 0) {
        Err = pthread_attr_setstacksize(&Attr, StackBytes);
        if (Err == 0) {
            Err = pthread_create(&hThread, &Attr, RunBody, Owned.get());
        }
        pthread_attr_destroy(&Attr);
    }
    // The pthread calls return their error instead of setting errno. A size setstacksize refuses,
    // such as one below PTHREAD_STACK_MIN, also ends here with EINVAL, and Owned still frees the
    // body.
    if (Err != 0) {
        throw std::system_error(Err, std::generic_category(), "pthread_create");
    }
    Owned.release(); // the thread owns it now
    bOwned = true;
}

TSmallStackThread::TSmallStackThread(TSmallStackThread&& Other) noexcept
    : hThread(Other.hThread), bOwned(std::exchange(Other.bOwned, false)) {}

TSmallStackThread& TSmallStackThread::operator=(TSmallStackThread&& Other) noexcept {
    if (bOwned) {
        std::terminate();
    }
    hThread = Other.hThread;
    bOwned = std::exchange(Other.bOwned, false);
    return *this;
}

TSmallStackThread::~TSmallStackThread() {
    if (bOwned) {
        std::terminate();
    }
}

void TSmallStackThread::Join() {
    // Clearing the flag first makes a second Join, or a Detach after it, do nothing.
    if (std::exchange(bOwned, false)) {
        pthread_join(hThread, nullptr);
    }
}

void TSmallStackThread::Detach() {
    if (std::exchange(bOwned, false)) {
        pthread_detach(hThread);
    }
}
