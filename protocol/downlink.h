// SPDX-License-Identifier: ISC
#pragma once
// The downlink pull, one reply at a time: the session that `tarnwick check`
// drives as well as the run.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "protocol/downlink_reply.h"
#include "protocol/exchange.h"

// One pull: its socket, the PULL_DATA's header, the texts kept from reply
// to reply, and what came back.
struct pull_session {
    int socket;
    packet_header header;
    pull_texts texts;
    const std::uint32_t *uplink_tmst; // the run's uplink's tmst (dltx's delay_us counts from it), or null
    bool judges_moments;              // a run's pull: each moment judged on the tmst clock (not the probe's)
    timespec start;                   // when the PULL_DATA went out
    int ack_ms;                       // first PULL_ACK with our token, ms after start; -1: none
    int other_version;                // version of an acknowledgement in the other version; 0: none
    int downlinks;                    // downlinks handed over to the radio side
};

// Opens the pull's socket, writes /var/iot/pull_data and sends a PULL_DATA in
// `version`. False when no socket could be made or the send failed, with
// *error the errno and s.socket -1 in the first case.
[[nodiscard]] bool pull_start(pull_session &s, std::uint8_t version, const std::uint32_t *uplink_tmst, int *error);

// What became of one reply.
enum class pull_outcome {
    ignored,         // too short, or an acknowledgement in a version this pull does not count
    pull_ack,        // a PULL_ACK with our token, counted (s.ack_ms)
    other_version,   // a PULL_ACK with our token in the other version, not counted (s.other_version)
    out_of_sync_ack, // a PULL_ACK with another token
    handed_over,     // a PULL_RESP's downlink handed to the radio side
    power_capped,    // the same, at a lower power than the txpk's (its EIRP in the TX_ACK)
    too_long,        // not handed over: longer than a LoRa frame
    mismatch,        // not handed over: size and data disagree
    not_lora,        // not handed over: a modulation other than LORA
    gps_time_only,   // not handed over: timed only in GPS time
    not_written,     // not handed over: dltx or dldata could not be written
    tx_freq,         // not handed over: frequency, bandwidth or time on air not allowed
    too_late,        // not handed over: its moment less than 32.5 ms ahead, or past
    too_early,       // not handed over: its moment more than 30 s ahead
    collision,       // not handed over: it overlaps a transmission handed over before
    duty_overflow,   // not handed over: its sub-band's duty cycle for the hour is used
    bad_character,   // not handed over: data holds a character outside base64, which ends a run
    no_data,         // not handed over: a PULL_RESP without data of its own holds no downlink
    over_limit,      // not handed over: the pull has handed over MAX_DOWNLINKS_PER_PULL already
};

// Downlinks one pull (a run's whole window) hands over at most: a server
// sends one per uplink, two at the most (RX1, then RX2 after an error
// TX_ACK); more are a server gone wrong, which must not keep replacing the
// radio side's files.
inline constexpr int MAX_DOWNLINKS_PER_PULL = 8;

// Handles one reply of `length` bytes received at `when`, as the pull does:
// logs it, hands a valid downlink to the radio side (any reply but a
// PULL_ACK is read as a PULL_RESP for that), and in version 2 answers a
// reply whose identifier is PULL_RESP with one TX_ACK, whose code tells
// what became of it.
// `reply` must have room for a NUL after its bytes.
[[nodiscard]] pull_outcome pull_take(pull_session &s, std::uint8_t *reply, std::size_t length, const timespec &when);
