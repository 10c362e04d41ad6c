// Small helpers shared by the bench's tests.
#pragma once

#include <exception>
#include <string>
#include <string_view>

// Bytes from text such as "51 05 00": two hex digits per byte, one separator between bytes.
inline std::string Hex(std::string_view Text) {
    std::string Bytes;
    for (std::size_t i = 0; i + 1 < Text.size(); i += 3)
        Bytes += static_cast<char>(std::stoi(std::string(Text.substr(i, 2)), nullptr, 16));
    return Bytes;
}

// The message of what Fn raises, or "(nothing raised)".
template <class Fn> std::string ErrorOf(Fn&& F) {
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "(nothing raised)";
}
