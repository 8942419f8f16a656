// SPDX-License-Identifier: ISC
// The settings of a run made ready for use, for the run and for `tarnwick
// check` alike: the lookups with their defaults, the numbers converted from
// the text slots, and the judgements that refuse a value before it could do
// harm.

#include "forwarder/run_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "codec/decimal.h"
#include "forwarder/debug_log.h"
#include "forwarder/settings.h"
#include "protocol/json.h"
#include "protocol/region.h"
#include "uci/uci_reader.h"

// Where a configuration without a server option sends its datagrams: this
// host, so that a half-written configuration never reaches a stranger.
static constexpr const char *DEFAULT_SERVER = "127.0.0.1";
static constexpr const char *DEFAULT_FREQUENCY = "868100000";
static constexpr std::size_t GATEWAY_ID_DIGITS = 16;

// The numbers a gw_settings_block starts with are the table's defaults.
static_assert(gw_settings_block{}.pull_window_seconds == limits_of(number_option::pull_window).fallback);
static_assert(gw_settings_block{}.protocol_version == limits_of(number_option::protocol).fallback);
static_assert(gw_settings_block{}.downlink_enabled == (limits_of(number_option::downlink).fallback != 0));
static_assert(gw_settings_block{}.keepalive_seconds == limits_of(number_option::keepalive).fallback);

bool option_number(number_option o, const char *text, int *value)
{
    const number_limits &l = limits_of(o);
    if (*text == '\0')
        return false;
    int v = 0;
    bool above = false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Once above the limit a number stays above it: it stops growing
        // before it would pass the limit, so no length of digits overflows,
        // even with a limit near the largest int.
        const int digit = *p - '0';
        if (above || v > (l.high - digit) / 10)
            above = true;
        else
            v = v * 10 + digit;
    }
    // An option whose fallback lies outside its limits (keepalive's 0:
    // none) may be set to that value too.
    if (above || ((v < l.low || v > l.high) && v != l.fallback))
        return false;
    *value = v;
    return true;
}

static void set_slot(char *slot, const char *text)
{
    std::memset(slot, 0, SLOT_SIZE);
    std::strncpy(slot, text, SLOT_SIZE - 1);
}

void read_settings(const char *prog)
{
    // stat_interval is for `check` alone: in the batch, its lookup waits
    // no longer for a lock than the others.
    const option_lookup lookups[] = {
        {"general", gw_settings.server},        {"general", gw_settings.port},
        {"general", gw_settings.mail},          {"general", gw_settings.gateway_id},
        {"general", gw_settings.lati},          {"general", gw_settings.long_},
        {"general", gw_settings.pfwd_debug},    {"radio", gw_settings.SF},
        {"radio", gw_settings.coderate},        {"radio", gw_settings.BW},
        {"radio", gw_settings.rx_frequency},    {"general", gw_settings.pull_window},
        {"general", gw_settings.protocol},      {"general", gw_settings.downlink},
        {"general", gw_settings.keepalive},     {"radio", gw_settings.tmst_clock},
        {"general", gw_settings.stat_interval}, {"radio", gw_settings.region},
        {"radio", gw_settings.tx_freq_min},     {"radio", gw_settings.tx_freq_max},
        {"radio", gw_settings.tx_power_max},    {"radio", gw_settings.antenna_gain},
        {"radio", gw_settings.dwell_time},
    };
    // The first eleven are read one by one below, each with its own line.
    constexpr std::size_t LOGGED_LOOKUPS = 11;
    static_assert(std::size(lookups) <= MAX_PREFETCHED);
    prefetch_options(lookups, std::size(lookups));
    // Whatever pfwd_debug says: it tells the operator why every frame is a
    // second late, and that the lock's holder is at fault.
    if (prefetched_without_lock())
        log_always(LOG_WARNING, "%s locked by another process for more than a second: read without the lock",
                   CONFIG_PATH);

    // The eleven lookups of every run, in their fixed order, each logging
    // its own line when the option is missing.
    if (!read_option("general", gw_settings.server)) {
        log_debug(LOG_INFO, "%s: get option server=%s", prog, gw_settings.server);
        set_slot(gw_settings.server, DEFAULT_SERVER);
    }
    if (!read_option("general", gw_settings.port)) {
        log_debug(LOG_ERR, "%s: get option port=%s", prog, gw_settings.port);
        std::memset(gw_settings.port, 0, SLOT_SIZE);
        std::snprintf(gw_settings.port, SLOT_SIZE, "%i", limits_of(number_option::port).fallback);
    }
    if (!read_option("general", gw_settings.mail))
        log_debug(LOG_NOTICE, "%s: get option email=%s", prog, gw_settings.mail);
    if (!read_option("general", gw_settings.gateway_id))
        log_debug(LOG_NOTICE, "%s: get option gatewayid=%s", prog, gw_settings.gateway_id);
    if (!read_option("general", gw_settings.lati))
        log_debug(LOG_NOTICE, "%s: get option lat=%s", prog, gw_settings.lati);
    if (!read_option("general", gw_settings.long_))
        log_debug(LOG_NOTICE, "%s: get option lon=%s", prog, gw_settings.long_);
    if (!read_option("general", gw_settings.pfwd_debug))
        log_debug(LOG_NOTICE, "get option pfwd_debug=%s", gw_settings.pfwd_debug);
    if (!read_option("radio", gw_settings.SF))
        log_debug(LOG_NOTICE, "%s: get option sf=%s", prog, gw_settings.SF);
    if (!read_option("radio", gw_settings.coderate))
        log_debug(LOG_NOTICE, "%s: get option coderate=%s", prog, gw_settings.coderate);
    if (!read_option("radio", gw_settings.BW))
        log_debug(LOG_NOTICE, "%s: get option bw=%s", prog, gw_settings.BW);
    if (!read_option("radio", gw_settings.rx_frequency)) {
        log_debug(LOG_NOTICE, "%s: get option frequency=%s", prog, gw_settings.rx_frequency);
        set_slot(gw_settings.rx_frequency, DEFAULT_FREQUENCY);
    }
    // The options after them (the downlink options, the tmst clock, the
    // transmit limits): a missing one means its default, silently.
    // stat_interval is check's to read.
    for (std::size_t i = LOGGED_LOOKUPS; i < std::size(lookups); i++)
        if (lookups[i].slot != gw_settings.stat_interval)
            (void)read_option(lookups[i].section, lookups[i].slot);
}

// Hertz as an unsigned 32-bit number, read as the decimal text it is (an
// exponent allowed). A text that is not a number reads as 0; so does a
// number no unsigned 32-bit value can hold (negative, too large).
static std::uint32_t frequency_from_text(const char *text)
{
    std::uint32_t hz = 0;
    return decimal_to_u32(text, 0, false, &hz) ? hz : 0;
}

// float(atof(text)) as the status record prints it, without floating-point
// arithmetic in this program: the C library reads the text to a float,
// whose bits are widened to a double here. Not a finite float (nan, inf,
// beyond 3.4e38): 0, for a record that stays valid JSON.
static double position_from_text(const char *text)
{
    float f = std::strtof(text, nullptr);
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    std::uint64_t sign = static_cast<std::uint64_t>(b >> 31) << 63;
    std::uint32_t exponent = b >> 23 & 0xff;
    std::uint64_t mantissa = b & 0x7fffff;
    std::uint64_t bits = sign;
    if (exponent == 0xff) {
        bits = 0;
    } else if (exponent != 0) {
        bits |= static_cast<std::uint64_t>(exponent - 127 + 1023) << 52 | mantissa << 29;
    } else if (mantissa != 0) {
        // A subnormal float is a normal double: shift its leading one into
        // the hidden bit.
        int e = -126;
        while (!(mantissa & 0x800000)) {
            mantissa <<= 1;
            e--;
        }
        bits |= static_cast<std::uint64_t>(e + 1023) << 52 | (mantissa & 0x7fffff) << 29;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The number of a downlink option: its value when valid, else its default.
// *refused when the option was set to a value that is not valid.
static int number_or_default(number_option o, const char *slot, bool *refused)
{
    int value = limits_of(o).fallback;
    *refused = prefetched_found(slot) && !option_number(o, slot, &value);
    return value;
}

// True and *region set when `text` names a region as option region takes it:
// EU868, US915 or none, exactly.
static bool region_option(const char *text, tx_region *region)
{
    static constexpr struct {
        const char *name;
        tx_region region;
    } NAMES[] = {{"EU868", tx_region::eu868}, {"US915", tx_region::us915}, {"none", tx_region::none}};
    for (const auto &n : NAMES)
        if (std::strcmp(text, n.name) == 0) {
            *region = n.region;
            return true;
        }
    return false;
}

// The region and the limits the settings put on what the radio transmits:
// an invalid one is noticed and taken as unset.
static void convert_tx_rules(const char *prog)
{
    tx_rules r{};
    r.region_from_option = prefetched_found(gw_settings.region) && region_option(gw_settings.region, &r.region);
    if (prefetched_found(gw_settings.region) && !r.region_from_option)
        log_debug(LOG_NOTICE, "%s: option region='%s' is not EU868, US915 or none: region from rx_frequency", prog,
                  gw_settings.region);
    if (!r.region_from_option)
        r.region = region_of_frequency(gw_settings.frequency);

    // Each limit: its option, its unit, what an invalid value leaves.
    const struct {
        number_option option;
        const char *slot;
        const char *unit;
        const char *instead;
    } limits[] = {
        {number_option::tx_freq_min, gw_settings.tx_freq_min, "Hz", "no lower limit"},
        {number_option::tx_freq_max, gw_settings.tx_freq_max, "Hz", "no upper limit"},
        {number_option::tx_power_max, gw_settings.tx_power_max, "dBm", "the region's caps alone"},
        {number_option::antenna_gain, gw_settings.antenna_gain, "dBi", "using 0"},
        {number_option::dwell_time, gw_settings.dwell_time, "ms", "no limit"},
    };
    int value[std::size(limits)];
    for (std::size_t i = 0; i < std::size(limits); i++) {
        bool refused = false;
        value[i] = number_or_default(limits[i].option, limits[i].slot, &refused);
        const number_limits &l = limits_of(limits[i].option);
        if (refused)
            log_debug(LOG_NOTICE, "%s: option %s='%s' is not %i to %i %s: %s", prog, l.name, limits[i].slot, l.low,
                      l.high, limits[i].unit, limits[i].instead);
    }
    // -1: unset (or refused).
    r.freq_min_hz = value[0] < 0 ? 0 : static_cast<std::uint32_t>(value[0]);
    r.freq_max_hz = value[1] < 0 ? UINT32_MAX : static_cast<std::uint32_t>(value[1]);
    r.power_max_dbm = value[2] < 0 ? INT32_MAX : value[2];
    r.antenna_gain_dbi = value[3];
    r.dwell_ms = static_cast<std::uint32_t>(value[4]);
    set_tx_rules_in_force(r);
}

void convert_settings(const char *prog)
{
    gw_settings.latitude = position_from_text(gw_settings.lati);
    gw_settings.longitude = position_from_text(gw_settings.long_);
    gw_settings.frequency = frequency_from_text(gw_settings.rx_frequency);

    bool refused = false;
    const number_limits &window = limits_of(number_option::pull_window);
    gw_settings.pull_window_seconds = number_or_default(number_option::pull_window, gw_settings.pull_window, &refused);
    if (refused)
        log_debug(LOG_NOTICE, "%s: option pull_window='%s' is not %i to %i seconds: using %i", prog,
                  gw_settings.pull_window, window.low, window.high, window.fallback);
    const number_limits &version = limits_of(number_option::protocol);
    gw_settings.protocol_version =
        static_cast<std::uint8_t>(number_or_default(number_option::protocol, gw_settings.protocol, &refused));
    if (refused)
        log_debug(LOG_NOTICE, "%s: option protocol='%s' is not %i or %i: using %i", prog, gw_settings.protocol,
                  version.low, version.high, version.fallback);
    const number_limits &downlink = limits_of(number_option::downlink);
    gw_settings.downlink_enabled = number_or_default(number_option::downlink, gw_settings.downlink, &refused) != 0;
    if (refused)
        log_debug(LOG_NOTICE, "%s: option downlink='%s' is not %i or %i: using %i", prog, gw_settings.downlink,
                  downlink.low, downlink.high, downlink.fallback);
    const number_limits &keepalive = limits_of(number_option::keepalive);
    gw_settings.keepalive_seconds = number_or_default(number_option::keepalive, gw_settings.keepalive, &refused);
    if (refused)
        log_debug(LOG_NOTICE, "%s: option keepalive='%s' is not %i to %i seconds: no keep-alive", prog,
                  gw_settings.keepalive, keepalive.low, keepalive.high);

    // The clock of the rxpk's tmst and of every downlink's moment.
    gw_settings.tmst_monotonic = std::strcmp(gw_settings.tmst_clock, "monotonic") == 0;
    if (prefetched_found(gw_settings.tmst_clock) && !gw_settings.tmst_monotonic &&
        std::strcmp(gw_settings.tmst_clock, "realtime") != 0)
        log_debug(LOG_NOTICE, "%s: option tmst_clock='%s' is not realtime or monotonic: using realtime", prog,
                  gw_settings.tmst_clock);
    convert_tx_rules(prog);
}

const char *config_problem()
{
    static char text[96];
    switch (prefetched_config_state()) {
    case config_state::loaded:
        return nullptr;
    case config_state::too_large:
        return "too large: more sections or longer names than tarnwick reads";
    case config_state::unusable:
        break;
    }
    struct stat st {};
    if (stat(CONFIG_PATH, &st) != 0 || access(CONFIG_PATH, R_OK) != 0) {
        if (errno == ENOENT)
            return "missing: create it, or reinstall the package";
        std::snprintf(text, sizeof text, "%s", std::strerror(errno));
        return text;
    }
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (unsigned line = cfg_syntax_error_line(); line > 0 && line <= INT32_MAX) {
        std::snprintf(text, sizeof text, "not valid UCI syntax at line %i", static_cast<int>(line));
        return text;
    }
    return "not valid UCI syntax";
}

const char *unsafe_setting()
{
    // SF and coderate go into the rxpk record as they are: a quote, a
    // backslash, a control character or a byte that is no UTF-8 in them
    // would break it (or let a value override the record's fields).
    if (!json_plain(gw_settings.SF))
        return "SF";
    if (!json_plain(gw_settings.coderate))
        return "coderate";
    return nullptr;
}

bool port_out_of_range(const char *port)
{
    // The resolver takes a service that strtoul reads whole as a port
    // number, blanks and a sign before the digits included, and a negative
    // or too large one may wrap to some other port. Such text must be a
    // port as option_number reads it; any other text is a service name.
    const char *p = port;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '-' || *p == '+')
        p++;
    if (*p == '\0')
        return false;
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9')
            return false;
    int value = 0;
    return !option_number(number_option::port, port, &value);
}

bool parse_gateway_id(const char *text, std::uint64_t *eui)
{
    if (std::strlen(text) != GATEWAY_ID_DIGITS)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < GATEWAY_ID_DIGITS; i++) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    *eui = value;
    return true;
}

int resolve_server(addrinfo **out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    int gai = getaddrinfo(gw_settings.server, gw_settings.port, &hints, out);
    if (gai != 0)
        *out = nullptr;
    return gai;
}
