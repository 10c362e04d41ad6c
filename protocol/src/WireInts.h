#pragma once
// Little-endian wire integers, shared by the units of this library only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kolm_wire {

inline std::uint16_t ReadU16(std::string_view S, std::size_t Offset) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(S[Offset]) |
                                      (static_cast<std::uint8_t>(S[Offset + 1]) << 8));
}

inline std::uint32_t ReadU32(std::string_view S, std::size_t Offset) {
    std::uint32_t Value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        Value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(S[Offset + i])) << (8 * i);
    }
    return Value;
}

inline void AppendU32(std::string& S, std::uint32_t Value) {
    for (int i = 0; i < 4; ++i) {
        S.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
    }
}

} // namespace kolm_wire
