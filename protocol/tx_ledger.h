// SPDX-License-Identifier: ISC
#pragma once
// The ledger of every transmission handed to the radio side, shared by every
// run: /var/run/tarnwick/ledger, root's (the directory 0700, never in
// /var/iot, which the radio side's user may write). Each record holds a
// transmission's band, its start and end on CLOCK_MONOTONIC (which never
// steps; milliseconds) and its time on air (microseconds). The file is replaced whole (a temporary, then a
// rename) under a lock that is waited for about 50 ms at most; one that is
// not what this program writes (corrupt, too large, a link, another user's)
// is never believed: a new ledger is started in its place.

#include <cstdint>

// Records the ledger holds. Once it is full, the oldest record is folded
// into a later one of its band: the time on air still counts for the hour,
// the file stays this size.
inline constexpr int LEDGER_RECORDS = 128;
enum class ledger_verdict {
    recorded,      // clear: the transmission is in the ledger
    collision,     // it overlaps (or comes closer than 32.5 ms to) one recorded
    duty_overflow, // its band's share of the hour would be passed
};

// Judges a transmission in `band` (a sub-band letter, or 0) starting
// `ahead_us` from now and lasting `airtime_us`: with `judge_overlap`,
// against every transmission recorded; when `duty_ppm` is not 0, against
// the time on air of `band` over the last hour, this one included, and its
// share of the hour (duty_ppm of 3600 s). Records it when clear. A ledger
// that cannot be kept at all judges nothing (recorded).
[[nodiscard]] ledger_verdict ledger_take(char band, std::uint32_t duty_ppm, std::int32_t ahead_us,
                                         std::uint32_t airtime_us, bool judge_overlap);
