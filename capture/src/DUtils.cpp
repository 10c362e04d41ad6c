#include <capture/DUtils.h>

#include <cerrno>

namespace {
constexpr std::uint32_t KErrorGenFailure = 31;
}

std::uint32_t BoolToError(bool Success) {
    if (Success) {
        return 0;
    }
    const int Code = errno;
    return Code != 0 ? static_cast<std::uint32_t>(Code) : KErrorGenFailure;
}

std::string Int64AsHex(std::int64_t Value) {
    static constexpr char KDigits[] = "0123456789ABCDEF";
    // The bits as they stand: a negative value shows its two's complement, as a 64-bit word would.
    auto Bits = static_cast<std::uint64_t>(Value);
    std::string Text;
    do {
        Text.insert(Text.begin(), KDigits[Bits & 0xF]);
        Bits >>= 4;
    } while (Bits != 0);
    return Text;
}
