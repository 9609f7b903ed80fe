// Request identifiers and secure random bytes.
#pragma once

#include <string>

namespace tamiro {

// 16 bytes from the secure random source as 8-4-4-4-12 lower-case hexadecimal digits. No
// version or variant bits are set: every bit is random.
std::string newID();

// `n` bytes from the secure random source. The program cannot go on without randomness, so a
// failing source ends the process.
std::string randomBytes(std::size_t n);

}  // namespace tamiro
