// SPDX-License-Identifier: ISC
// `tarnwick check`: a health check for a person at the router's shell. It
// prints where the settings came from and every option in effect, a verdict
// on each, and the outcome of a live probe of the network server (one stat
// PUSH_DATA and one PULL_DATA); exit status 0 when everything passed.

#include "forwarder/check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "codec/shown_text.h"
#include "forwarder/debug_log.h"
#include "forwarder/run_settings.h"
#include "forwarder/settings.h"
#include "protocol/downlink.h"
#include "protocol/exchange.h"
#include "protocol/jobs.h"
#include "protocol/region.h"
#include "protocol/json.h"
#include "uci/uci_reader.h"

// How long the probe waits for the acknowledgements, and then for a
// PULL_RESP that a server sends right after its PULL_ACK.
static constexpr int PROBE_WAIT_MS = 1000;
static constexpr int PROBE_LINGER_MS = 200;
// Where `/etc/init.d/tarnwick enable` makes the init script's start link,
// S<priority>tarnwick.
static constexpr const char *RC_DIR = "/etc/rc.d";

static int failures;
static char failed_names[128];

// Prints `fmt` and a line break. The texts in such a line come from the
// configuration: on a terminal the line is shown as show_text shows it
// (control bytes and bytes that are no UTF-8 as \xNN; the fixed texts of
// the lines hold none), so that no value can drive the operator's terminal.
// Into a pipe or a file it goes as it is.
__attribute__((format(printf, 1, 0))) static void say_v(const char *fmt, va_list ap)
{
    if (stdout_is_terminal()) {
        char line[1024];
        static char shown[4 * sizeof line];
        std::vsnprintf(line, sizeof line, fmt, ap);
        show_text(shown, sizeof shown, line);
        std::fputs(shown, stdout);
    } else {
        std::vprintf(fmt, ap);
    }
    std::putchar('\n');
}

__attribute__((format(printf, 1, 2))) static void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say_v(fmt, ap);
    va_end(ap);
}

// One verdict line: "  ok    ..." or "  FAIL  ...". A failure's name goes
// into the summary.
__attribute__((format(printf, 3, 4))) static void verdict(bool ok, const char *name, const char *fmt, ...)
{
    std::fputs(ok ? "  ok    " : "  FAIL  ", stdout);
    va_list ap;
    va_start(ap, fmt);
    say_v(fmt, ap);
    va_end(ap);
    if (!ok) {
        failures++;
        std::size_t len = std::strlen(failed_names);
        std::snprintf(failed_names + len, sizeof failed_names - len, "%s%s", len ? ", " : "", name);
    }
}

// An option's limits in words, for its verdict: "1 or 2", "7 to 12", and
// a fallback outside them that may be set too: "5 to 30, or 0".
static const char *limits_text(number_option o, char *buf, std::size_t cap)
{
    const number_limits &l = limits_of(o);
    int n = std::snprintf(buf, cap, l.high == l.low + 1 ? "%i or %i" : "%i to %i", l.low, l.high);
    if ((l.fallback < l.low || l.fallback > l.high) && l.fallback >= 0 && n > 0 && static_cast<std::size_t>(n) < cap)
        std::snprintf(buf + n, cap - static_cast<std::size_t>(n), ", or %i", l.fallback);
    return buf;
}

static bool valid_number(number_option o, const char *text)
{
    int value = 0;
    return option_number(o, text, &value);
}

// The uplink channel grids of the regional plans, in hertz: the first
// channel, the spacing, how many, and the number of the first.
struct channel_grid {
    const char *plan;
    std::uint32_t first;
    std::uint32_t step;
    unsigned count;
    unsigned number;
};

static constexpr channel_grid GRIDS[] = {
    {"EU868", 868100000, 200000, 3, 0},   {"EU868", 867100000, 200000, 5, 3},  {"US915", 902300000, 200000, 64, 0},
    {"US915", 903000000, 1600000, 8, 64}, {"AU915", 915200000, 200000, 64, 0}, {"AU915", 915900000, 1600000, 8, 64},
    {"AS923", 923200000, 200000, 2, 0},   {"KR920", 922100000, 200000, 3, 0},  {"IN865", 865062500, 340000, 2, 0},
    {"IN865", 865985000, 0, 1, 2},        {"CN470", 470300000, 200000, 96, 0}, {"EU433", 433175000, 200000, 3, 0},
    {"RU864", 868900000, 200000, 2, 0},
};

// The bands LoRa may use: ISM / SRD bands of the regional plans.
struct band {
    const char *plans;
    std::uint32_t low;
    std::uint32_t high;
};

static constexpr band BANDS[] = {
    {"EU868/RU864", 863000000, 870000000}, {"US915/AU915/AS923", 902000000, 928000000},
    {"KR920", 920900000, 923300000},       {"IN865", 865000000, 867000000},
    {"CN470", 470000000, 510000000},       {"EU433", 433050000, 434790000},
};

static void check_frequency()
{
    std::uint32_t hz = gw_settings.frequency;
    for (const channel_grid &g : GRIDS) {
        if (hz < g.first || (g.step == 0 ? hz != g.first : (hz - g.first) % g.step != 0))
            continue;
        unsigned n = g.step == 0 ? 0 : (hz - g.first) / g.step;
        if (n < g.count) {
            verdict(true, "rx_frequency", "rx_frequency %u Hz: %s channel %u (%u.%06u MHz)", hz, g.plan, g.number + n,
                    hz / 1000000, hz % 1000000);
            return;
        }
    }
    for (const band &b : BANDS) {
        if (hz >= b.low && hz <= b.high) {
            verdict(true, "rx_frequency", "rx_frequency %u Hz: inside the %s band, not a default uplink channel", hz,
                    b.plans);
            return;
        }
    }
    verdict(false, "rx_frequency", "rx_frequency '%s' (%u Hz) is in no LoRa band: set lorawan.radio.rx_frequency",
            gw_settings.rx_frequency, hz);
}

// The EUI-64 that this router's MAC address gives (FF FE in the middle):
// the usual choice of gateway_id. False when no interface has a MAC.
static bool suggested_eui(char *out, std::size_t cap)
{
    static constexpr const char *PREFERRED[] = {"br-lan", "eth0", nullptr};
    char path[300];
    char mac[32] = "";
    DIR *dir = opendir("/sys/class/net");
    const dirent *e = nullptr;
    for (int i = 0; i < 64; i++) {
        const char *name = i < 2 ? PREFERRED[i] : nullptr;
        if (!name) {
            e = dir ? readdir(dir) : nullptr;
            if (!e)
                break;
            name = e->d_name;
        }
        if (name[0] == '.' || std::strcmp(name, "lo") == 0)
            continue;
        std::snprintf(path, sizeof path, "/sys/class/net/%s/address", name);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, mac, sizeof mac - 1);
        close(fd);
        unsigned b[6];
        mac[n > 0 ? n : 0] = '\0';
        if (std::sscanf(mac, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6 &&
            (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) != 0) {
            std::snprintf(out, cap, "%02x%02x%02xfffe%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            if (dir)
                closedir(dir);
            return true;
        }
    }
    if (dir)
        closedir(dir);
    return false;
}

static void print_settings()
{
    struct shown {
        const char *name;
        const char *text;
        const char *when_missing; // null: the slot holds the default
    };
    char window[16];
    std::snprintf(window, sizeof window, "%i", gw_settings.pull_window_seconds);
    const shown options[] = {
        {"server", gw_settings.server, nullptr},
        {"port", gw_settings.port, nullptr},
        {"gateway_id", gw_settings.gateway_id, ""},
        {"mail", gw_settings.mail, ""},
        {"lati", gw_settings.lati, ""},
        {"long", gw_settings.long_, ""},
        {"pfwd_debug", gw_settings.pfwd_debug, ""},
        {"SF", gw_settings.SF, ""},
        {"coderate", gw_settings.coderate, ""},
        {"BW", gw_settings.BW, ""},
        {"rx_frequency", gw_settings.rx_frequency, nullptr},
        {"pull_window", gw_settings.pull_window, window},
        {"protocol", gw_settings.protocol, gw_settings.protocol_version == 2 ? "2" : "1"},
        {"downlink", gw_settings.downlink, gw_settings.downlink_enabled ? "1" : "0"},
        {"keepalive", gw_settings.keepalive, ""},
        {"region", gw_settings.region, ""},
        {"tx_freq_min", gw_settings.tx_freq_min, ""},
        {"tx_freq_max", gw_settings.tx_freq_max, ""},
        {"tx_power_max", gw_settings.tx_power_max, ""},
        {"antenna_gain", gw_settings.antenna_gain, "0"},
        {"dwell_time", gw_settings.dwell_time, ""},
    };
    std::printf("settings: %s, read with the %s UCI backend\n", CONFIG_PATH, cfg_backend_name());
    for (const shown &o : options) {
        if (prefetched_found(o.text))
            say("  %-13s %s", o.name, o.text);
        else if (!o.when_missing || o.when_missing[0])
            say("  %-13s %s (default)", o.name, o.when_missing ? o.when_missing : o.text);
        else
            std::printf("  %-13s (not set)\n", o.name);
    }
    // From the prefetch: a lookup of its own would wait for a lock without
    // the bound of the batch.
    if (read_option("general", gw_settings.stat_interval))
        say("  %-13s %s", "stat_interval", gw_settings.stat_interval);
    else
        std::printf("  %-13s (not set: no status records between frames)\n", "stat_interval");
}

// The EUI the operator meant, from what gateway_id holds: 16 hexadecimal
// digits among separators (colons, dashes, blanks) are those digits; 12 (a
// MAC address) those with FFFE in the middle. False for anything else.
static bool typed_eui(const char *text, char *out)
{
    char digits[17];
    std::size_t n = 0;
    bool upper = false;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == ':' || c == '-' || c == ' ')
            continue;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) || n == 16)
            return false;
        upper = upper || (c >= 'A' && c <= 'F');
        digits[n++] = c;
    }
    if (n == 12) { // ab:cd:ef:01:23:45 -> abcdeffffe012345
        std::memmove(digits + 10, digits + 6, 6);
        std::memcpy(digits + 6, upper ? "FFFE" : "fffe", 4);
        n = 16;
    }
    digits[n] = '\0';
    std::memcpy(out, digits, n + 1);
    return n == 16;
}

static void check_gateway_id(bool *probe)
{
    if (parse_gateway_id(gw_settings.gateway_id, &gateway_eui)) {
        verdict(true, "gateway_id", "gateway_id %s", gw_settings.gateway_id);
        return;
    }
    *probe = false;
    char what[SLOT_SIZE + 48];
    if (prefetched_found(gw_settings.gateway_id))
        std::snprintf(what, sizeof what, "gateway_id '%s' is not 16 hexadecimal digits", gw_settings.gateway_id);
    else
        std::snprintf(what, sizeof what, "gateway_id is not set");
    char eui[20];
    if (typed_eui(gw_settings.gateway_id, eui))
        verdict(false, "gateway_id", "%s: its digits give the EUI-64 %s: uci set lorawan.general.gateway_id=%s", what,
                eui, eui);
    else if (suggested_eui(eui, sizeof eui))
        verdict(false, "gateway_id",
                "%s: this router's MAC address gives the EUI-64 %s: uci set lorawan.general.gateway_id=%s", what, eui,
                eui);
    else
        verdict(false, "gateway_id", "%s: set lorawan.general.gateway_id to the gateway's EUI", what);
}

static void check_server_and_port(bool *probe)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *host = nullptr;
    int gai = 0;
    if (prefetched_value_cut(gw_settings.server)) {
        verdict(false, "server", "server is longer than 63 characters: set lorawan.general.server");
        *probe = false;
    } else if ((gai = getaddrinfo(gw_settings.server, nullptr, &hints, &host)) != 0) {
        // A temporary failure is the WAN's or the DNS's, not the setting's.
        if (gai == EAI_AGAIN)
            verdict(false, "server",
                    "server '%s' does not resolve: %s: the router's DNS did not answer; check the WAN, `nslookup %s`",
                    gw_settings.server, gai_strerror(gai), gw_settings.server);
        else
            verdict(false, "server", "server '%s' does not resolve: %s: set lorawan.general.server", gw_settings.server,
                    gai_strerror(gai));
        *probe = false;
    } else {
        char list[128] = "";
        for (const addrinfo *ai = host; ai; ai = ai->ai_next) {
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, a, sizeof a);
            std::size_t len = std::strlen(list);
            std::snprintf(list + len, sizeof list - len, "%s%s", len ? ", " : "", a);
        }
        freeaddrinfo(host);
        verdict(true, "server", "server %s resolves to %s", gw_settings.server, list);
    }

    if (port_out_of_range(gw_settings.port)) {
        char limits[32];
        verdict(false, "port", "port '%s' is not a number from %s: set lorawan.general.port", gw_settings.port,
                limits_text(number_option::port, limits, sizeof limits));
        *probe = false;
    } else if (*probe && (gai = resolve_server(&server_addrs)) != 0) {
        verdict(false, "port", "port '%s' is no port number or service name: %s: set lorawan.general.port",
                gw_settings.port, gai_strerror(gai));
        *probe = false;
    } else {
        verdict(true, "port", "port %s", gw_settings.port);
    }
}

// The verdict on a downlink or transmit option: not set, valid, or invalid
// and replaced by its default; `effect` says what the run does with it.
static void option_verdict(number_option o, const char *section, const char *slot, const char *effect)
{
    const char *name = limits_of(o).name;
    char limits[32];
    if (!prefetched_found(slot))
        verdict(true, name, "%s not set: %s", name, effect);
    else if (valid_number(o, slot))
        verdict(true, name, "%s %s: %s", name, slot, effect);
    else
        verdict(false, name, "%s '%s' is not %s: %s instead: set lorawan.%s.%s", name, slot,
                limits_text(o, limits, sizeof limits), effect, section, name);
}

// The region's name, as option region takes it.
static const char *region_name(tx_region region)
{
    return region == tx_region::eu868 ? "EU868" : region == tx_region::us915 ? "US915" : "none";
}

// The verdicts on the region and the options that limit what the radio
// transmits. A region set by hand whose receive band rx_frequency is not in
// fails: the gateway would transmit in one band and listen in another.
static void judge_tx_options()
{
    const tx_rules &r = tx_rules_in_force();
    const char *name = region_name(r.region);
    const char *source = r.region_from_option ? "" : " from rx_frequency";
    // Set, yet the region is not the option's: a value the run refused.
    if (prefetched_found(gw_settings.region) && !r.region_from_option)
        verdict(false, "region",
                "region '%s' is not EU868, US915 or none: %s from rx_frequency instead: set lorawan.radio.region",
                gw_settings.region, name);
    else if (r.region != tx_region::none && region_of_frequency(gw_settings.frequency) != r.region)
        verdict(false, "region",
                "region %s, but rx_frequency %u Hz lies outside its receive band (%s): set lorawan.radio.region or "
                "lorawan.radio.rx_frequency",
                name, gw_settings.frequency, r.region == tx_region::eu868 ? "863-870 MHz" : "902-928 MHz");
    else
        verdict(true, "region", "region %s%s%s", name, source,
                r.region == tx_region::none ? ": no check of frequency, bandwidth or duty cycle" : "");

    option_verdict(number_option::tx_freq_min, "radio", gw_settings.tx_freq_min,
                   r.freq_min_hz ? "no transmission below it" : "no lower limit of its own");
    option_verdict(number_option::tx_freq_max, "radio", gw_settings.tx_freq_max,
                   r.freq_max_hz != UINT32_MAX ? "no transmission above it" : "no upper limit of its own");
    option_verdict(number_option::tx_power_max, "radio", gw_settings.tx_power_max,
                   r.power_max_dbm != INT32_MAX ? "lowers the EIRP caps to it" : "the region's caps alone");
    char gain[48];
    std::snprintf(gain, sizeof gain, "%i dBi taken off the EIRP", r.antenna_gain_dbi);
    option_verdict(number_option::antenna_gain, "radio", gw_settings.antenna_gain, gain);
    option_verdict(number_option::dwell_time, "radio", gw_settings.dwell_time,
                   r.dwell_ms ? "no longer transmission" : "no limit");
}

// Where the radio may transmit under the rules in force: each range of the
// region, narrowed by tx_freq_min/max, with its bandwidths, its EIRP cap and
// the radio's power at that cap, and its duty cycle.
static void transmit_report()
{
    const tx_rules &r = tx_rules_in_force();
    std::printf("transmit: region %s%s, antenna gain %i dBi\n", region_name(r.region),
                r.region_from_option ? "" : " from rx_frequency", r.antenna_gain_dbi);
    static constexpr tx_band ANYWHERE = {'-', 0, UINT32_MAX, INT32_MAX, 0};
    std::size_t count = 0;
    const tx_band *bands = region_bands(r.region, &count);
    if (!bands) {
        bands = &ANYWHERE;
        count = 1;
    }
    const char *bandwidths = r.region == tx_region::eu868   ? "125/250 kHz"
                             : r.region == tx_region::us915 ? "500 kHz"
                                                            : "any bandwidth";
    int shown = 0;
    for (std::size_t i = 0; i < count; i++) {
        const tx_band &b = bands[i];
        std::uint32_t low = b.low_hz > r.freq_min_hz ? b.low_hz : r.freq_min_hz;
        std::uint32_t high = b.high_hz < r.freq_max_hz ? b.high_hz : r.freq_max_hz;
        if (low > high)
            continue;
        shown++;
        if (low == 0 && high == UINT32_MAX)
            std::printf("  %c  any frequency, %s, ", b.name, bandwidths);
        else
            std::printf("  %c  %u-%u Hz, %s, ", b.name, low, high, bandwidths);
        if (int cap = eirp_cap_dbm(r, b); cap != INT32_MAX)
            std::printf("EIRP %i dBm (radio %i dBm), ", cap, cap - r.antenna_gain_dbi);
        else
            std::fputs("no EIRP cap, ", stdout);
        if (b.duty_ppm)
            std::printf("duty cycle %u.%u %%\n", b.duty_ppm / 10000, b.duty_ppm / 1000 % 10);
        else
            std::puts("no duty cycle");
    }
    if (shown == 0)
        verdict(false, "transmit", "tx_freq_min and tx_freq_max leave no range of region %s: every downlink is refused",
                region_name(r.region));
}

// Verdicts on the options; true when the probe can go ahead (a server that
// resolves and a gateway identifier).
// The verdict on a lock that another process held on the configuration
// for the whole second the lookups wait: the file was read without it, and
// every run waits that second too.
static void lock_verdict()
{
    if (prefetched_without_lock())
        verdict(false, "lock",
                "%s locked by another process for more than a second: read without the lock; every run waits that "
                "second until the process lets go of it",
                CONFIG_PATH);
}

// /var/iot as every frame's run needs it: a directory (not a link, which
// the runs refuse) that this user may write.
static void iot_dir_verdict()
{
    static constexpr const char *IOT = "/var/iot";
    struct stat st {};
    const char *why = nullptr;
    if (lstat(IOT, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        why = "a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "not a directory";
    else if (access(IOT, W_OK) != 0)
        why = std::strerror(errno);
    if (why)
        verdict(false, IOT, "%s: %s: every frame fails until it is a writable directory: mkdir -p %s", IOT, why, IOT);
    else
        verdict(true, IOT, "%s: a writable directory", IOT);
}

static bool judge_settings()
{
    std::puts("verdicts:");
    lock_verdict();
    bool probe = true;
    check_gateway_id(&probe);
    check_server_and_port(&probe);

    char limits[32];
    if (valid_number(number_option::SF, gw_settings.SF))
        verdict(true, "SF", "SF %s", gw_settings.SF);
    else
        verdict(false, "SF", "SF '%s' is not %s: set lorawan.radio.SF", gw_settings.SF,
                limits_text(number_option::SF, limits, sizeof limits));
    if (valid_number(number_option::coderate, gw_settings.coderate))
        verdict(true, "coderate", "coderate %s (4/%s)", gw_settings.coderate, gw_settings.coderate);
    else
        verdict(false, "coderate", "coderate '%s' is not %s (4/%s): set lorawan.radio.coderate", gw_settings.coderate,
                limits_text(number_option::coderate, limits, sizeof limits), gw_settings.coderate);
    check_frequency();

    char window[48];
    std::snprintf(window, sizeof window, "the pull listens %i s", gw_settings.pull_window_seconds);
    option_verdict(number_option::pull_window, "general", gw_settings.pull_window, window);
    option_verdict(number_option::protocol, "general", gw_settings.protocol,
                   gw_settings.protocol_version == 2 ? "version 2, a TX_ACK for every downlink" : "version 1");
    option_verdict(number_option::downlink, "general", gw_settings.downlink,
                   gw_settings.downlink_enabled ? "uplinks pull downlinks" : "uplink only: no PULL_DATA after uplinks");
    char keepalive[48] = "no keep-alive pulls";
    if (gw_settings.keepalive_seconds > 0)
        std::snprintf(keepalive, sizeof keepalive, "each keep-alive pull listens %i s", gw_settings.keepalive_seconds);
    option_verdict(number_option::keepalive, "general", gw_settings.keepalive, keepalive);
    int interval = 0;
    char status[64] = "no status records: servers show the gateway offline";
    if (option_number(number_option::stat_interval, gw_settings.stat_interval, &interval) && interval > 0)
        std::snprintf(status, sizeof status, "the init script sends a status record every %i s", interval);
    option_verdict(number_option::stat_interval, "general", gw_settings.stat_interval, status);
    iot_dir_verdict();
    judge_tx_options();
    return probe;
}

// Whether the init script is enabled: a start link S<digits>tarnwick.
static bool init_script_enabled()
{
    DIR *dir = opendir(RC_DIR);
    bool found = false;
    for (int i = 0; dir && i < 4096 && !found; i++) {
        const dirent *e = readdir(dir);
        if (!e)
            break;
        const char *p = e->d_name;
        if (*p++ != 'S')
            continue;
        while (*p >= '0' && *p <= '9')
            p++;
        found = p != e->d_name + 1 && std::strcmp(p, "tarnwick") == 0;
    }
    if (dir)
        closedir(dir);
    return found;
}

// Whether the init script runs keep-alive pulls, as the script decides it:
// enabled (its start link exists), keepalive 5 to 30 and downlink not 0.
// Whether procd runs it at this moment only procd knows. Each reason for
// none is a note, not a failure: the keep-alive is optional. Then the
// notes on what the status loop and the network servers need.
static void keep_alive_report()
{
    const bool enabled = init_script_enabled();
    if (enabled && gw_settings.keepalive_seconds > 0 && gw_settings.downlink_enabled) {
        std::printf("keep-alive: every %i s\n", gw_settings.keepalive_seconds);
    } else {
        std::puts("keep-alive: none");
        if (!gw_settings.downlink_enabled)
            std::puts("  note  downlink is 0: an uplink-only gateway never pulls");
        if (gw_settings.keepalive_seconds == 0)
            std::puts("  note  keepalive is not 5 to 30: set lorawan.general.keepalive='10' for a listener between "
                      "frames (class C downlinks, servers that drop a gateway without PULL_DATA)");
    }
    // Neither loop runs without it.
    if (!enabled)
        std::printf("  note  the init script is not enabled (no %s/S*tarnwick): /etc/init.d/tarnwick enable\n", RC_DIR);
    // What the network servers want, where the settings differ.
    if (gw_settings.protocol_version != 2)
        std::puts("  note  The Things Stack and ChirpStack want protocol 2: set lorawan.general.protocol='2'");
    if (gw_settings.pull_window_seconds != 7)
        std::puts("  note  The Things Stack wants pull_window 7: set lorawan.general.pull_window='7'");
}

// What one probe in one protocol version got back.
struct probe_result {
    int push_ms = -1;          // PUSH_ACK round trip
    int pull_ms = -1;          // PULL_ACK round trip
    int other_version = 0;     // an acknowledgement came in this other version
    bool refused = false;      // ICMP: nothing listens at that port
    bool bad_downlink = false; // a PULL_RESP whose data was not base64
    int send_error = 0;
};

static probe_result probe(std::uint8_t version)
{
    probe_result r;
    static std::uint8_t stat[1024];
    packet_header h = make_packet_header(version, PUSH_DATA, gateway_eui);
    int length = build_stat_record(stat, h);
    int connect_error = 0;
    int up = open_server_socket(server_addrs, &connect_error);
    pull_session s;
    int pull_error = 0;
    if (up < 0 || connect_error != 0 || send(up, stat, static_cast<std::size_t>(length), 0) < 0) {
        r.send_error = up < 0 ? errno : connect_error != 0 ? connect_error : errno;
        return r;
    }
    timespec sent{};
    clock_gettime(CLOCK_MONOTONIC, &sent);
    if (!pull_start(s, version, nullptr, &pull_error)) {
        r.send_error = pull_error;
        close(up);
        return r;
    }

    // Both sockets until both acknowledgements are in (or the time is up),
    // then a little longer for a PULL_RESP the server sends right after.
    int stop_at = PROBE_WAIT_MS;
    for (int rounds = 0; rounds < 1000 && !r.refused; rounds++) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int elapsed = elapsed_ms(sent, now);
        if (r.push_ms >= 0 && s.ack_ms >= 0 && stop_at == PROBE_WAIT_MS)
            stop_at = elapsed + PROBE_LINGER_MS;
        if (elapsed >= stop_at)
            break;
        pollfd fds[2] = {{up, POLLIN, 0}, {s.socket, POLLIN, 0}};
        if (poll(fds, 2, stop_at - elapsed) <= 0)
            continue;
        std::uint8_t reply[2048];
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLERR)))
                continue;
            ssize_t got = recv(fds[i].fd, reply, sizeof reply - 1, MSG_DONTWAIT);
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (got < 0) {
                r.refused = r.refused || errno == ECONNREFUSED;
            } else if (i == 1) {
                r.bad_downlink = r.bad_downlink ||
                                 pull_take(s, reply, static_cast<std::size_t>(got), now) == pull_outcome::bad_character;
                if (s.other_version)
                    r.other_version = s.other_version;
            } else {
                ack_verdict v =
                    judge_ack(reply, static_cast<std::size_t>(got), version, PUSH_ACK, h.token[0], h.token[1]);
                if (v == ack_verdict::accepted && r.push_ms < 0)
                    r.push_ms = elapsed_ms(sent, now);
                else if (v == ack_verdict::other_version)
                    r.other_version = reply[0];
            }
        }
    }
    r.pull_ms = s.ack_ms;
    close(up);
    close(s.socket);
    return r;
}

static void live_probe()
{
    const std::uint8_t version = gw_settings.protocol_version;
    say("probe: %s port %s, protocol version %i", gw_settings.server, gw_settings.port, version);
    probe_result r = probe(version);
    if (r.send_error != 0) {
        verdict(false, "probe", "cannot send to server %s port %s: %s", gw_settings.server, gw_settings.port,
                std::strerror(r.send_error));
        return;
    }
    if (r.refused) {
        verdict(false, "probe",
                "server %s port %s refused the datagrams (ICMP port unreachable): nothing listens there; check server "
                "and port",
                gw_settings.server, gw_settings.port);
        return;
    }
    const std::uint8_t other = version == 1 ? 2 : 1;
    if (r.push_ms < 0 && r.pull_ms < 0 && !r.other_version) {
        // Silence: perhaps the server answers only the other version.
        probe_result o = probe(other);
        if (o.push_ms >= 0 || o.pull_ms >= 0)
            r.other_version = other;
    }
    if (r.other_version) {
        verdict(false, "protocol", "the server answers only protocol version %i: set lorawan.general.protocol='%i'",
                r.other_version, r.other_version);
        return;
    }
    // The Things Stack answers only a gateway EUI registered there, and
    // only a datagram it parsed: silence is not always a server that is down.
    if (r.push_ms < 0 && r.pull_ms < 0) {
        verdict(false, "probe",
                "no answer from server %s port %s within %i ms, in protocol version 1 or 2: it is unreachable (check "
                "server, port and the firewall) or, with The Things Stack, gateway EUI %s is not registered there",
                gw_settings.server, gw_settings.port, PROBE_WAIT_MS, gw_settings.gateway_id);
        return;
    }
    verdict(r.push_ms >= 0, "probe", r.push_ms >= 0 ? "PUSH_ACK in %i ms" : "no PUSH_ACK within %i ms",
            r.push_ms >= 0 ? r.push_ms : PROBE_WAIT_MS);
    verdict(r.pull_ms >= 0, "probe", r.pull_ms >= 0 ? "PULL_ACK in %i ms" : "no PULL_ACK within %i ms",
            r.pull_ms >= 0 ? r.pull_ms : PROBE_WAIT_MS);
    if (r.bad_downlink)
        verdict(false, "probe", "the server sent a downlink whose data is not base64: it was not handed over");
    say("  note  an ACK shows only that the server parsed the datagrams, not that it knows gateway EUI %s: check "
        "its console",
        gw_settings.gateway_id);
}

int run_check(const char *prog)
{
    std::printf("tarnwick check\n");
    read_settings(prog);
    if (const char *problem = config_problem()) {
        std::printf("settings: %s, read with the %s UCI backend\n", CONFIG_PATH, cfg_backend_name());
        std::puts("verdicts:");
        lock_verdict();
        verdict(false, "settings", "cannot read %s: %s", CONFIG_PATH, problem);
    } else {
        convert_settings(prog);
        print_settings();
        bool probe = judge_settings();
        keep_alive_report();
        transmit_report();
        if (probe)
            live_probe();
    }
    if (failures == 0) {
        std::puts("result: every check passed");
        log_always(LOG_NOTICE, "check: every check passed");
    } else {
        std::printf("result: %i failed (%s)\n", failures, failed_names);
        log_always(LOG_ERR, "check: %i failed (%s)", failures, static_cast<const char *>(failed_names));
    }
    std::fflush(stdout);
    free_server_addrs();
    return failures == 0 ? 0 : 1;
}
