#pragma once
// Little-endian wire integers, shared by the units of this library only.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kolm_wire {

// Every received frame reads its length fields: on a little-endian host one load does it.
template <class T> T ReadLE(std::string_view S, std::size_t Offset) {
    T Value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&Value, S.data() + Offset, sizeof Value);
    } else {
        for (std::size_t i = 0; i < sizeof Value; ++i) {
            Value |=
                static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(S[Offset + i])) << (8 * i));
        }
    }
    return Value;
}

inline std::uint16_t ReadU16(std::string_view S, std::size_t Offset) {
    return ReadLE<std::uint16_t>(S, Offset);
}

inline std::uint32_t ReadU32(std::string_view S, std::size_t Offset) {
    return ReadLE<std::uint32_t>(S, Offset);
}

inline void AppendU32(std::string& S, std::uint32_t Value) {
    for (int i = 0; i < 4; ++i) {
        S.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
    }
}

} // namespace kolm_wire
