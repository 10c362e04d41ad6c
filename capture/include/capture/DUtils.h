// Small helpers of the capture tool: error codes from failed system calls, hex text.
#pragma once

#include <cstdint>
#include <string>

// Error code of a call that reported Success: 0 when it succeeded, otherwise the calling thread's
// last error (errno), or 31 (general failure) when that is 0.
std::uint32_t BoolToError(bool Success);

// Upper-case hexadecimal without prefix or leading zeros; 0 gives "0".
std::string Int64AsHex(std::int64_t Value);
