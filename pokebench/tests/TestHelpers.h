// Small helpers shared by the bench's tests.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <testsupport/HexBytes.h>

// The message of what Fn raises, or "(nothing raised)".
template <class Fn> std::string ErrorOf(Fn&& F) {
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "(nothing raised)";
}
