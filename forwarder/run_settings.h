// SPDX-License-Identifier: ISC
#pragma once
// The steps of the run sequence that prepare the settings, shared by the
// run and by `tarnwick check`, and the one judge of the options that hold a
// whole number: both take a value as valid or invalid by the same rule and
// the same limits.

#include <cstddef>
#include <cstdint>
#include <iterator>

struct addrinfo;

// The options whose value is a whole number from `low` to `high`. What the
// run does with one outside its limits differs: pull_window, protocol and
// downlink fall back to their default, keepalive to none, a port ends the
// run, SF and coderate go into the rxpk record as they are (only `check`
// fails them), the transmit limits are as if unset, and stat_interval is
// the init script's (only `check` judges it).
enum class number_option {
    SF,
    coderate,
    port,
    pull_window,
    protocol,
    downlink,
    keepalive,
    tx_freq_min,
    tx_freq_max,
    tx_power_max,
    antenna_gain,
    dwell_time,
    stat_interval,
};

struct number_limits {
    number_option option;
    const char *name; // the UCI option, as the slot holds it until a value replaces it
    int low;
    int high;
    int fallback; // what a missing option means (and, where the run falls back, an invalid one); -1: none
};

// The one place of these limits and defaults.
inline constexpr number_limits NUMBER_OPTIONS[] = {
    {number_option::SF, "SF", 7, 12, -1},                  // missing: the record says SFSF
    {number_option::coderate, "coderate", 5, 8, -1},       // missing: the record says 4/coderate
    {number_option::port, "port", 1, 65535, 1700},         // outside: the run ends
    {number_option::pull_window, "pull_window", 1, 30, 5}, // seconds the pull listens
    {number_option::protocol, "protocol", 1, 2, 1},        // the version byte of every datagram
    {number_option::downlink, "downlink", 0, 1, 1},        // 0: an uplink never pulls
    {number_option::keepalive, "keepalive", 5, 30, 0},     // seconds of each keep-alive pull; 0: none
    // Hertz of a sub-GHz radio: a value written in MHz or kHz is refused,
    // not taken as a range no downlink fits.
    {number_option::tx_freq_min, "tx_freq_min", 100000000, 1100000000, -1}, // missing: no lower limit
    {number_option::tx_freq_max, "tx_freq_max", 100000000, 1100000000, -1}, // missing: no upper limit
    {number_option::tx_power_max, "tx_power_max", 0, 36, -1},               // dBm EIRP; missing: the region's caps
    {number_option::antenna_gain, "antenna_gain", 0, 20, 0},                // dBi
    {number_option::dwell_time, "dwell_time", 0, 60000, 0},                 // ms of one transmission; 0: no limit
    // Seconds between the init script's status records; 0: none. The
    // script reads it, not the run: only `check` judges it.
    {number_option::stat_interval, "stat_interval", 1, INT32_MAX, 0},
};

consteval bool rows_in_option_order()
{
    for (std::size_t i = 0; i < std::size(NUMBER_OPTIONS); i++)
        if (static_cast<std::size_t>(NUMBER_OPTIONS[i].option) != i)
            return false;
    return true;
}
static_assert(rows_in_option_order(), "one row per number_option, in the enum's order");

[[nodiscard]] constexpr const number_limits &limits_of(number_option o)
{
    return NUMBER_OPTIONS[static_cast<std::size_t>(o)];
}

// True and *value set when `text` is a whole number within the option's
// limits written in digits alone: leading zeros allowed ("0007" is 7), any
// length without overflow, whatever the limits. A fallback outside the
// limits (keepalive's 0) is valid too. Empty text, a sign, a blank or any
// other character: false, *value unchanged.
[[nodiscard]] bool option_number(number_option o, const char *text, int *value);

// The lookups in their fixed order, with the lines of missing options and
// the defaults of server, port and rx_frequency.
void read_settings(const char *prog);
// What keeps the configuration file from being used, in words; null when
// it was read.
[[nodiscard]] const char *config_problem();
// The numbers from the text slots: position, frequency, the downlink options,
// and the transmit rules (tx_rules_in_force).
void convert_settings(const char *prog);
// The name of a radio option whose text would break the rxpk record, or null.
[[nodiscard]] const char *unsafe_setting();
// True when `port` is text the resolver would read as a number (blanks, a
// sign, digits) and is not a valid port by option_number; any other text is
// a service name, for the resolver to judge.
[[nodiscard]] bool port_out_of_range(const char *port);
// True and *eui set when `text` is exactly 16 hexadecimal digits.
[[nodiscard]] bool parse_gateway_id(const char *text, std::uint64_t *eui);
// getaddrinfo of the server and port slots (IPv4, datagrams); its result.
[[nodiscard]] int resolve_server(addrinfo **out);
