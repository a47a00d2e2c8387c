// The generator of initial weights: one state per thread, the same formula
// as the C runtime's rand(), so hosts can draw the same weights themselves.
#pragma once

#include <cstdint>

namespace tarvelo {

// The per-thread weight generator: state = state * 214013 + 2531011 (mod 2^32),
// output (state >> 16) & 0x7FFF. Every thread starts with state 1, so the
// first output of a fresh thread is 41.
int crt_rand15();

// The calling thread's generator state (for tests that check what a call drew).
std::uint32_t generator_state();

}  // namespace tarvelo
