// SPDX-License-Identifier: ISC
#pragma once
// The radio side's files in /var/iot: a copy of each PULL_DATA, and each
// downlink handed over as its transmit parameters (dltx), then its payload
// (dldata). Each file is replaced in one step, never written in place.

#include <cstddef>
#include <cstdint>

#include "protocol/downlink_reply.h"

enum class handover_result {
    handed_over,   // dltx and dldata written in time, or to be sent at once
    late,          // written after the moment the txpk gives
    not_lora,      // not handed over: a modulation other than LORA
    gps_time_only, // not handed over: timed only in GPS time (tmms)
    not_written,   // not handed over: dltx or dldata could not be written
};

// Hands the downlink of `texts` (`payload_len` bytes of its payload, at
// most MAX_FRAME_SIZE) to the radio side, with the transmit parameters of
// the PULL_RESP's text `json` (`json_length` bytes): dltx, then dldata;
// when dltx cannot be written, neither is. A downlink's moment is judged
// against `uplink_tmst`, the tmst of the uplink it answers, when there is
// one. Logs why a downlink is not handed over, or is late.
[[nodiscard]] handover_result hand_over(const pull_texts &texts, int payload_len, const char *json,
                                        std::size_t json_length, const std::uint32_t *uplink_tmst);

// Replaces /var/iot/pull_data with the PULL_DATA's `length` bytes. A failure
// is not worth a line: the copy is for the radio side's information only.
void copy_pull_data(const std::uint8_t *datagram, std::size_t length);
