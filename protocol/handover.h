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
    handed_over,   // dltx and dldata written in time, or to be sent at once
    late,          // written after the moment the txpk gives
    not_lora,      // not handed over: a modulation other than LORA
    gps_time_only, // not handed over: timed only in GPS time (tmms)
    not_written,   // not handed over: dltx, dldata or the queue file could
                   // not be written, or the queue is full
};

// Hands the downlink of `texts` (`payload_len` bytes of its payload, at
// most MAX_FRAME_SIZE) to the radio side, with the transmit parameters of
// the PULL_RESP's text `json` (`json_length` bytes): dltx, then dldata;
// when dltx cannot be written, neither is; then, when both are, the queue
// file. What runs that were killed left, and stale queue files, are swept
// after the hand-over. dltx's delay_us counts from
// `uplink_tmst`, the tmst of this run's uplink, when there is one. With
// `judge_moment`, a downlink's moment (the txpk's tmst) is judged against
// the tmst clock now, whichever run's uplink it answers. Logs why a
// downlink is not handed over, or is late.
[[nodiscard]] handover_result hand_over(const pull_texts &texts, int payload_len, const char *json,
                                        std::size_t json_length, const std::uint32_t *uplink_tmst, bool judge_moment);

// Replaces /var/iot/pull_data with the PULL_DATA's `length` bytes. A failure
// is not worth a line: the copy is for the radio side's information only.
void copy_pull_data(const std::uint8_t *datagram, std::size_t length);

// Eight hexadecimal digits nobody can foresee, and a NUL.
void unpredictable_part(char out[9]);

// Makes the file `name` in the directory `dir` (never through a link, never
// one that exists) with the `length` bytes of `bytes`, mode 0644 whatever
// the umask. False, with no file left, when that fails.
[[nodiscard]] bool write_new_file(int dir, const char *name, const void *bytes, std::size_t length);
