#include "BlockCache.h"

#include <new>

#include <sanitizer/asan_interface.h>

namespace {

constexpr std::size_t KBlockGrain = 16;
constexpr std::size_t KBlockClasses = 8; // blocks of up to 128 bytes
constexpr std::size_t KCacheDepth = 64;  // blocks kept per class and thread

// The freed blocks of one thread, kept outside the blocks so that all of a block can be poisoned.
// Plain data with nothing to run at the thread's end, so it stays valid while other objects of the
// thread are destroyed; the releaser below gives the blocks back to the heap and closes the cache.
struct TThreadBlocks {
    void* fBlocks[KBlockClasses][KCacheDepth];
    std::size_t fCount[KBlockClasses];
    bool bArmed; // the thread's releaser exists
    bool bEnded; // the thread is ending: blocks go to the heap
};

constinit thread_local TThreadBlocks tBlocks{};

struct TReleaser {
    bool bArmed = false;
    TReleaser() = default;
    TReleaser(const TReleaser&) = delete;
    TReleaser& operator=(const TReleaser&) = delete;
    ~TReleaser() {
        tBlocks.bEnded = true;
        for (std::size_t c = 0; c < KBlockClasses; ++c) {
            for (std::size_t i = 0; i < tBlocks.fCount[c]; ++i) {
                ASAN_UNPOISON_MEMORY_REGION(tBlocks.fBlocks[c][i], (c + 1) * KBlockGrain);
                ::operator delete(tBlocks.fBlocks[c][i]);
            }
            tBlocks.fCount[c] = 0;
        }
    }
};

// Made by the thread's first cached block, and destroyed when the thread ends.
thread_local TReleaser tReleaser;

bool Cached(std::size_t Size) {
    return Size != 0 && Size <= KBlockGrain * KBlockClasses;
}

// A cached block has the size of its class, whatever size asked for it.
std::size_t ClassOf(std::size_t Size) {
    return (Size - 1) / KBlockGrain;
}

} // namespace

void* TakeItemBlock(std::size_t Size) {
    if (!Cached(Size)) {
        return ::operator new(Size);
    }
    const std::size_t c = ClassOf(Size);
    if (tBlocks.fCount[c] == 0) {
        return ::operator new((c + 1) * KBlockGrain);
    }
    void* const Block = tBlocks.fBlocks[c][--tBlocks.fCount[c]];
    ASAN_UNPOISON_MEMORY_REGION(Block, (c + 1) * KBlockGrain);
    return Block;
}

void GiveItemBlock(void* Block, std::size_t Size) noexcept {
    if (Block == nullptr) {
        return;
    }
    if (!Cached(Size)) {
        ::operator delete(Block);
        return;
    }
    const std::size_t c = ClassOf(Size);
    if (tBlocks.bEnded || tBlocks.fCount[c] == KCacheDepth) {
        ::operator delete(Block);
        return;
    }
    if (!tBlocks.bArmed) {
        tReleaser.bArmed = true;
        tBlocks.bArmed = true;
    }
    ASAN_POISON_MEMORY_REGION(Block, (c + 1) * KBlockGrain);
    tBlocks.fBlocks[c][tBlocks.fCount[c]++] = Block;
}
