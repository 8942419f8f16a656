// SPDX-License-Identifier: ISC
#pragma once
// How long a LoRa frame holds the channel.

#include <cstdint>

// Time on air of a LoRa frame in microseconds: preamble of 8 symbols,
// explicit header, low-data-rate optimisation where a symbol lasts 16 ms
// or more; integer arithmetic only. 0 for a rate it cannot judge
// (sf outside 5..12, bw_khz not 125/250/500, coding_denominator not 5..8,
// payload_bytes above 255).
[[nodiscard]] std::uint32_t lora_airtime_us(unsigned sf, unsigned bw_khz, unsigned coding_denominator,
                                            unsigned payload_bytes, bool crc);
