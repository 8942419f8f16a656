// SPDX-License-Identifier: ISC
#pragma once
// What the uplink and the downlink share about the radio: the longest frame
// it sends or receives, and the clock an rxpk's tmst is read from (the
// clock a downlink's moment is given on).

#include <cstdint>

// The radio's length field has 8 bits.
inline constexpr int MAX_FRAME_SIZE = 255;

// The wall clock in microseconds, modulo 2^32: the clock of the rxpk's tmst.
[[nodiscard]] std::uint32_t tmst_now();
