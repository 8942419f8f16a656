// SPDX-License-Identifier: ISC
#pragma once
// What the uplink and the downlink share about the radio: the longest frame
// it sends or receives, and the clock an rxpk's tmst is read from (the
// clock a downlink's moment is given on).

#include <cstdint>

// The radio's length field has 8 bits.
inline constexpr int MAX_FRAME_SIZE = 255;

// The clocks a tmst may be read from: the wall clock (the default) or
// CLOCK_MONOTONIC, which never steps. Both in microseconds.
enum class TmstClock : std::uint8_t { realtime, monotonic };

// Selects the clock tmst_now(), tmst_now64() and tmst_at_start() read.
// Until called, the clock is the wall clock.
void tmst_clock_use(TmstClock clock);

// The tmst clock now in microseconds, modulo 2^32: the clock of the rxpk's
// tmst and of every downlink's moment.
[[nodiscard]] std::uint32_t tmst_now();
// The same clock now in microseconds, not wrapped: a moment that keeps
// sorting when tmst wraps (every 71.6 minutes). tmst_now() is its low 32
// bits.
[[nodiscard]] std::uint64_t tmst_now64();

// Reads both clocks, as the first thing a run does; tmst_at_start() later
// gives the reading of the clock the settings chose, modulo 2^32.
void tmst_clock_read_start();
[[nodiscard]] std::uint32_t tmst_at_start();
