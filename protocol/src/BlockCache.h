#pragma once
// The blocks that items and messages are made in. A reply of 74 registers makes and frees 75
// objects on each side of the link; the general heap's per-thread cache holds only a few blocks
// of a size, so most of them would go through its slower paths. Each thread keeps up to
// KCacheDepth freed blocks per size class of 16 bytes, up to 128 bytes, and hands them out again;
// anything larger, or beyond the depth, goes to the general heap.
//
// The cache is in every build. Under AddressSanitizer a cached block is poisoned, so a use of an
// item after it was freed is still reported while the block waits here.

#include <cstddef>

// A block of Size bytes.
void* TakeItemBlock(std::size_t Size);
// Gives back a block that TakeItemBlock made with the same Size; null is ignored.
void GiveItemBlock(void* Block, std::size_t Size) noexcept;
