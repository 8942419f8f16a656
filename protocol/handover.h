// SPDX-License-Identifier: ISC
#pragma once
// The radio side's files in /var/iot: a copy of each PULL_DATA, and each
// downlink handed over as its transmit parameters (dltx), then its payload
// (dldata), then a file of its own in the downlink queue. Each file is
// replaced in one step, never written in place.

#include <cstddef>
#include <cstdint>

#include "protocol/downlink_reply.h"

enum class handover_result {
    handed_over,   // dltx, dldata and the queue file written
    power_capped,  // the same, at the cap's power rather than the txpk's
    not_lora,      // not handed over: a modulation other than LORA
    gps_time_only, // not handed over: timed only in GPS time (tmms)
    tx_freq,       // not handed over: a frequency or bandwidth the region does
                   // not allow, or longer on air than dwell_time
    too_late,      // not handed over: its moment less than 32.5 ms ahead, or past
    too_early,     // not handed over: its moment more than 30 s ahead
    collision,     // not handed over: it overlaps a transmission handed over before
    duty_overflow, // not handed over: its sub-band's duty cycle for the hour is used
    not_written,   // not handed over: dltx, dldata or the queue file could
                   // not be written, or the queue is full
};

// *capped_eirp when the power was not capped.
inline constexpr int NO_CAP = -1000;

// Hands the downlink of `texts` (`payload_len` bytes of its payload, at
// most MAX_FRAME_SIZE) to the radio side, with the transmit parameters of
// the PULL_RESP's text `json` (`json_length` bytes), once the radio may
// send it: in the region's ranges, at a moment it can make (with
// `judge_moment`: judged against the tmst clock now, whichever run's uplink
// it answers), clear of every transmission handed over before and within
// its sub-band's duty cycle (the ledger of every run, tx_ledger.h), at no
// more than the power cap (a power above it is lowered to it, and
// *capped_eirp is the EIRP used; else NO_CAP). dltx's powe is the power
// conducted to the antenna (EIRP minus antenna_gain); its last line the
// time on air. Then dltx, then dldata; when dltx cannot be written, neither
// is; then, when both are, the queue file. What runs that were killed left,
// and stale queue files, are swept after the hand-over. dltx's delay_us
// counts from `uplink_tmst`, the tmst of this run's uplink, when there is
// one. Logs why a downlink is not handed over.
[[nodiscard]] handover_result hand_over(const pull_texts &texts, int payload_len, const char *json,
                                        std::size_t json_length, const std::uint32_t *uplink_tmst, bool judge_moment,
                                        int *capped_eirp);

// Replaces /var/iot/pull_data with the PULL_DATA's `length` bytes. A failure
// is not worth a line: the copy is for the radio side's information only.
void copy_pull_data(const std::uint8_t *datagram, std::size_t length);

// Eight hexadecimal digits nobody can foresee, and a NUL.
void unpredictable_part(char out[9]);

// Makes the file `name` in the directory `dir` (never through a link, never
// one that exists) with the `length` bytes of `bytes`, mode 0644 whatever
// the umask. False, with no file left, when that fails.
[[nodiscard]] bool write_new_file(int dir, const char *name, const void *bytes, std::size_t length);
