#include <streamgrab/DUtils.h>

#include <cerrno>

namespace streamgrab {

namespace {
constexpr uint32_t kErrorGenFailure = 31;
}

uint32_t BoolToError(bool Success) {
    if (Success) {
        return 0;
    }
    const int code = errno;
    return code != 0 ? static_cast<uint32_t>(code) : kErrorGenFailure;
}

std::string Int64AsHex(int64_t Value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The bits as they stand: a negative value shows its two's complement, as a 64-bit word would.
    auto v = static_cast<uint64_t>(Value);
    std::string text;
    do {
        text.insert(text.begin(), kDigits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return text;
}

} // namespace streamgrab
