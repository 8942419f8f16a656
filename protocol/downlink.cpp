// SPDX-License-Identifier: ISC
// The downlink pull: PULL_DATA, a window of listening, and each valid
// PULL_RESP handed to the radio side and, in version 2, answered with a
// TX_ACK.

#include "protocol/downlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>

#include "forwarder/debug_log.h"
#include "forwarder/fatal.h"
#include "forwarder/settings.h"
#include "protocol/handover.h"
#include "protocol/jobs.h"
#include "protocol/radio.h"

static constexpr long PULL_TIMEOUT_US = 200000;
static constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
static constexpr std::size_t TX_ACK_SIZE = 64;

// The TX_ACK for a PULL_RESP whose token bytes are `token`: version 2, the
// token, identifier 5, the gateway identifier, then
// {"txpk_ack":{"error":"CODE"}}, or for a downlink sent at a capped power
// {"txpk_ack":{"warn":"TX_POWER","value":EIRP}}. Returns its length.
static std::size_t build_tx_ack(std::uint8_t *out, const std::uint8_t token[2], std::uint64_t eui, const char *code,
                                int capped_eirp)
{
    packet_header h{2, {token[0], token[1]}, TX_ACK, eui};
    write_packet_header(out, h);
    char *json = reinterpret_cast<char *>(out + HEADER_SIZE);
    int n = capped_eirp != NO_CAP
                ? std::snprintf(json, TX_ACK_SIZE - HEADER_SIZE, "{\"txpk_ack\":{\"warn\":\"%s\",\"value\":%i}}", code,
                                capped_eirp)
                : std::snprintf(json, TX_ACK_SIZE - HEADER_SIZE, "{\"txpk_ack\":{\"error\":\"%s\"}}", code);
    return HEADER_SIZE + static_cast<std::size_t>(n);
}

// The TX_ACK's code for what became of a PULL_RESP.
static const char *tx_ack_code(pull_outcome outcome)
{
    switch (outcome) {
    case pull_outcome::handed_over:
        return "NONE";
    case pull_outcome::power_capped:
        return "TX_POWER";
    case pull_outcome::too_late:
        return "TOO_LATE";
    case pull_outcome::too_early:
        return "TOO_EARLY";
    case pull_outcome::gps_time_only:
        return "GPS_UNLOCKED";
    case pull_outcome::duty_overflow:
        return "DUTY_CYCLE_OVERFLOW";
    case pull_outcome::collision:
    case pull_outcome::not_written:
    case pull_outcome::over_limit:
        // The radio is taken at that moment, or the gateway cannot take it
        // now: its writes failed, or it has handed over all this uplink may
        // bring already.
        return "COLLISION_PACKET";
    default:
        // The protocol has no code for a malformed downlink (or a PULL_RESP
        // without one): the one for parameters the radio cannot send.
        return "TX_FREQ";
    }
}

// In version 2, the server learns what became of its PULL_RESP. Replies
// with other identifiers are read as PULL_RESPs too, but never answered: no
// datagram makes the gateway send more than one TX_ACK. `capped_eirp`: the
// EIRP a downlink handed over at a capped power went out at.
static void answer_pull_resp(const pull_session &s, const std::uint8_t *reply, pull_outcome outcome, int capped_eirp)
{
    if (s.header.version != 2 || reply[3] != PULL_RESP)
        return;
    const char *code = tx_ack_code(outcome);
    std::uint8_t ack[TX_ACK_SIZE];
    std::size_t n = build_tx_ack(ack, reply + 1, s.header.gateway_eui, code,
                                 outcome == pull_outcome::power_capped ? capped_eirp : NO_CAP);
    if (send(s.socket, ack, n, 0) == -1)
        log_debug(LOG_ERR, "ERROR: [down] TX_ACK not sent: %s", std::strerror(errno));
    else
        log_debug(LOG_INFO, "INFO: [down] TX_ACK sent: %s", code);
}

bool pull_start(pull_session &s, std::uint8_t version, const std::uint32_t *uplink_tmst, int *error)
{
    reset_pull_texts(s.texts);
    s.uplink_tmst = uplink_tmst;
    s.judges_moments = false;
    s.ack_ms = -1;
    s.other_version = 0;
    s.downlinks = 0;

    int connect_error = 0;
    s.socket = open_server_socket(server_addrs, &connect_error);
    if (s.socket < 0) {
        *error = errno;
        return false;
    }
    if (connect_error != 0)
        log_debug(LOG_ERR, "ERROR: [down] connect returned %s", std::strerror(connect_error));
    if (set_receive_timeout(s.socket, PULL_TIMEOUT_US) != 0)
        log_debug(LOG_ERR, "ERROR: [down] setsockopt returned %s", std::strerror(errno));

    s.header = make_packet_header(version, PULL_DATA, gateway_eui);
    std::uint8_t pull_data[HEADER_SIZE];
    write_packet_header(pull_data, s.header);
    copy_pull_data(pull_data, sizeof pull_data);

    if (send(s.socket, pull_data, sizeof pull_data, 0) == -1) {
        *error = errno;
        return false;
    }
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    return true;
}

// A PULL_ACK, ours (`kind` pull_ack) or another's.
static pull_outcome take_ack(pull_session &s, const std::uint8_t *reply, downlink_reply kind, const timespec &when)
{
    // Version 1 never looked at an acknowledgement's version; version 2
    // counts only its own. A right one in the other version is noticed.
    bool other = reply[0] != s.header.version && kind == downlink_reply::pull_ack && (reply[0] == 1 || reply[0] == 2);
    if (other) {
        s.other_version = reply[0];
        note_server_version(reply[0]);
    }
    if (s.header.version == 2 && reply[0] != 2)
        return other ? pull_outcome::other_version : pull_outcome::ignored;
    if (kind == downlink_reply::out_of_sync_ack) {
        log_debug(LOG_INFO, "INFO: [down] received out-of-sync ACK");
        return pull_outcome::out_of_sync_ack;
    }
    int ms = elapsed_ms(s.start, when);
    if (s.ack_ms < 0)
        s.ack_ms = ms;
    log_debug(LOG_INFO, "INFO: [down] PULL_ACK received in %i ms", ms);
    return pull_outcome::pull_ack;
}

static pull_outcome refuse_too_long(int bytes)
{
    log_debug(LOG_WARNING,
              "WARNING: [down] downlink of %i bytes is longer than a LoRa frame (at most 255): not handed over", bytes);
    return pull_outcome::too_long;
}

// A PULL_RESP that the reader judged `kind`, its downlink `bytes` long.
// *capped_eirp: the EIRP of a downlink handed over at a capped power.
static pull_outcome take_pull_resp(pull_session &s, const std::uint8_t *reply, std::size_t length, downlink_reply kind,
                                   int bytes, int *capped_eirp)
{
    switch (kind) {
    case downlink_reply::bad_character:
        return pull_outcome::bad_character;
    case downlink_reply::too_long:
        return refuse_too_long(bytes);
    case downlink_reply::mismatch:
        log_debug(LOG_INFO, "WARNING: [down] mismatch between .size and .data size once converter to binary");
        return pull_outcome::mismatch;
    case downlink_reply::no_data:
        log_debug(LOG_WARNING, "WARNING: [down] PULL_RESP without a data field: not handed over");
        return pull_outcome::no_data;
    default:
        break;
    }
    if (bytes > MAX_FRAME_SIZE)
        return refuse_too_long(bytes);
    if (s.downlinks >= MAX_DOWNLINKS_PER_PULL) {
        log_debug(LOG_WARNING, "WARNING: [down] more than %i downlinks in one pull: not handed over",
                  MAX_DOWNLINKS_PER_PULL);
        return pull_outcome::over_limit;
    }
    const char *json = reinterpret_cast<const char *>(reply + REPLY_PREFIX_SIZE);
    switch (hand_over(s.texts, bytes, json, length - REPLY_PREFIX_SIZE, s.uplink_tmst, s.judges_moments, capped_eirp)) {
    case handover_result::handed_over:
        s.downlinks++;
        return pull_outcome::handed_over;
    case handover_result::power_capped:
        s.downlinks++;
        return pull_outcome::power_capped;
    case handover_result::not_lora:
        return pull_outcome::not_lora;
    case handover_result::gps_time_only:
        return pull_outcome::gps_time_only;
    case handover_result::tx_freq:
        return pull_outcome::tx_freq;
    case handover_result::too_late:
        return pull_outcome::too_late;
    case handover_result::too_early:
        return pull_outcome::too_early;
    case handover_result::collision:
        return pull_outcome::collision;
    case handover_result::duty_overflow:
        return pull_outcome::duty_overflow;
    case handover_result::not_written:
        break;
    }
    return pull_outcome::not_written;
}

pull_outcome pull_take(pull_session &s, std::uint8_t *reply, std::size_t length, const timespec &when)
{
    int bytes = 0;
    downlink_reply kind = take_downlink_reply(reply, length, s.header.token, s.texts, &bytes);
    if (kind == downlink_reply::ignored)
        return pull_outcome::ignored;
    if (kind == downlink_reply::pull_ack || kind == downlink_reply::out_of_sync_ack)
        return take_ack(s, reply, kind, when);

    log_debug(LOG_INFO, "INFO: [down] PULL_RESP received :)");
    log_debug(LOG_INFO, "INFO: [down] PULL_RESP parser data: %s", s.texts.data_text);
    int capped_eirp = NO_CAP;
    pull_outcome outcome = take_pull_resp(s, reply, length, kind, bytes, &capped_eirp);
    answer_pull_resp(s, reply, outcome, capped_eirp);
    return outcome;
}

// One PULL_DATA, then `window_seconds` of listening, each reply taken as
// the pull takes it.
static void pull_and_listen(const std::uint32_t *uplink_tmst, int window_seconds)
{
    pull_session s;
    int error = 0;
    if (!pull_start(s, gw_settings.protocol_version, uplink_tmst, &error)) {
        // Without a socket no PULL_DATA can go out: the same end as a failed send.
        if (s.socket < 0)
            fatal_exit("ERROR: [down] socket returned %s", std::strerror(error));
        log_debug(LOG_ERR, "[down]send Pull request error");
        fatal_exit_unless_logged("ERROR: [down] cannot send the PULL_DATA to the server: %s", std::strerror(error));
    }
    // The run's own pull tells a server a downlink it received too late;
    // the check's probe hands over what it gets without judging its moment.
    s.judges_moments = true;

    std::uint8_t reply[RECEIVE_BUFFER_SIZE];
    const int window_ms = window_seconds * 1000;
    timespec last = s.start;
    // Each receive waits at most 200 ms: the window ends within that of its end.
    while (elapsed_ms(s.start, last) < window_ms) {
        ssize_t got = recv(s.socket, reply, sizeof reply - 1, 0);
        clock_gettime(CLOCK_MONOTONIC, &last);
        // A failed receive, the time-out included, is passed over.
        if (got >= 0 && pull_take(s, reply, static_cast<std::size_t>(got), last) == pull_outcome::bad_character)
            fatal_exit("ERROR: [down] PULL_RESP data holds a character outside base64: the run ends");
    }
}

void pull_downlink(const std::uint32_t *uplink_tmst)
{
    pull_and_listen(uplink_tmst, gw_settings.pull_window_seconds);
}

void pull_without_uplink()
{
    // An uplink-only gateway never pulls, not even when asked to by hand
    // or by a keep-alive loop whose settings changed under it: a failure,
    // after which that loop pauses.
    if (!gw_settings.downlink_enabled)
        fatal_exit("option downlink is 0: tarnwick pull sends no PULL_DATA: set lorawan.general.downlink");
    pull_and_listen(nullptr, gw_settings.keepalive_seconds > 0 ? gw_settings.keepalive_seconds
                                                               : gw_settings.pull_window_seconds);
}
