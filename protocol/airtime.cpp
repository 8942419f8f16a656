// SPDX-License-Identifier: ISC
// Time on air of a LoRa frame, counted in quarter symbols so that the
// preamble's 8 + 4.25 symbols stay whole: 4 * 8 + 17 = 49 quarters, then 4
// per payload symbol. A quarter symbol lasts 2^SF * 250 / BW(kHz) us, a whole
// number at 125, 250 and 500 kHz, so the result is exact. The largest frame
// (SF12 at 125 kHz, 255 bytes, 4/8) is under 1.8e9 us: 32 bits hold it.

#include "protocol/airtime.h"

static constexpr unsigned PREAMBLE_QUARTERS = 4 * 8 + 17;
// A symbol of 16 ms or more takes the low-data-rate optimisation:
// 2^SF / BW(kHz) ms >= 16.
static constexpr unsigned LDRO_SYMBOL_MS = 16;

std::uint32_t lora_airtime_us(unsigned sf, unsigned bw_khz, unsigned coding_denominator, unsigned payload_bytes,
                              bool crc)
{
    if (sf < 5 || sf > 12 || (bw_khz != 125 && bw_khz != 250 && bw_khz != 500) || coding_denominator < 5 ||
        coding_denominator > 8 || payload_bytes > 255)
        return 0;
    const unsigned chips = 1u << sf;
    const unsigned de = chips >= LDRO_SYMBOL_MS * bw_khz ? 1 : 0;
    // 8 * PL - 4 * SF + 28 + 16 * CRC, explicit header: bits beyond the
    // first 8 symbols, in groups of 4 * (SF - 2 * DE).
    const int bits = static_cast<int>(8 * payload_bytes) - static_cast<int>(4 * sf) + 28 + (crc ? 16 : 0);
    const unsigned group = 4 * (sf - 2 * de);
    unsigned symbols = 8;
    if (bits > 0)
        symbols += (static_cast<unsigned>(bits) + group - 1) / group * coding_denominator;
    const unsigned quarter_us = chips * 250 / bw_khz;
    return (PREAMBLE_QUARTERS + 4 * symbols) * quarter_us;
}
