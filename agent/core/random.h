// The kernel's random source, for the device password and for spreading the
// pauses of a fleet.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `buf` from getrandom(), or from /dev/urandom on kernels without it.
// Throws std::runtime_error "getrandom failed" when neither gives bytes.
void fillRandom(unsigned char* buf, size_t len);

// A number drawn uniformly from [0, n), n > 0 (no modulo bias).
uint32_t randomBelow(uint32_t n);
