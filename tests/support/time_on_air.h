// SPDX-License-Identifier: ISC
#pragma once
// The time on air of a LoRa frame as the radio chips' data sheets give it,
// for tests to hold the program's airtime_us lines against: the formula as
// written, in doubles, independent of the program's integer arithmetic.

#include <algorithm>
#include <cmath>
#include <cstdint>

// Preamble of 8 symbols, explicit header; `bw_khz` 125, 250 or 500, coding
// rate 4/`coding_denominator`.
[[nodiscard]] inline std::uint32_t lora_time_on_air_us(unsigned sf, unsigned bw_khz, unsigned coding_denominator,
                                                       unsigned payload_bytes, bool crc)
{
    double symbol_us = std::ldexp(1.0, static_cast<int>(sf)) * 1000.0 / bw_khz;
    int de = symbol_us >= 16000.0 ? 1 : 0;
    double numerator = 8.0 * payload_bytes - 4.0 * sf + 28 + 16 * (crc ? 1 : 0);
    double per_block = 4.0 * (sf - 2 * de);
    // (CR + 4) of the data sheets is the coding rate's denominator.
    double payload_symbols = 8 + std::max(std::ceil(numerator / per_block) * coding_denominator, 0.0);
    return static_cast<std::uint32_t>(std::llround((8 + 4.25 + payload_symbols) * symbol_us));
}
