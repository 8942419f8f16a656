// SPDX-License-Identifier: ISC
#pragma once
// The jobs one run of tarnwick can do, started by the run sequence. They
// work on the run's settings, gateway identifier and server addresses.

#include <cstdint>

struct frame_words;
struct packet_header;

// Sends one gateway status record and waits for its acknowledgement.
void send_stat();

// Builds the status record's datagram (header and record) into `datagram`
// (at least 1024 bytes). Returns its length.
int build_stat_record(std::uint8_t *datagram, const packet_header &header);

// Forwards the frame in /var/iot/data with the signal strength and size that
// the radio side passed, and what its words tell (the rxpk's tmst is the
// tmst clock's reading at the run's start unless they give one), then pulls
// a pending downlink when the frame's first byte asks for one.
void forward_rxpk(int rssi, int size, const frame_words &words);

// Asks the server for a pending downlink and listens for the pull window,
// handing each valid downlink to the radio side (/var/iot/dltx, then
// /var/iot/dldata). `uplink_tmst` is the tmst of the rxpk this run sent (the
// reference of each downlink's moment), or null.
void pull_downlink(const std::uint32_t *uplink_tmst);

// `tarnwick pull`: the pull without an uplink, so that the server has a
// listener between frames (class C downlinks, a server that forgets a
// gateway without PULL_DATA). One PULL_DATA and a window of `keepalive`
// seconds (`pull_window` when keepalive is not set), each downlink handed
// over as after an uplink, timed by its own tmst alone. Ends the run
// through fatal_exit with option downlink 0.
void pull_without_uplink();
