// SPDX-License-Identifier: ISC
// The run sequence of tarnwick: settings, server address, gateway
// identifier, the listening line, and the dispatch to one job.

#include "forwarder/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

#include "codec/shown_text.h"
#include "forwarder/check.h"
#include "forwarder/debug_log.h"
#include "forwarder/fatal.h"
#include "forwarder/run_settings.h"
#include "forwarder/settings.h"
#include "protocol/frame_words.h"
#include "protocol/jobs.h"
#include "protocol/radio.h"

static void print_usage(const char *prog)
{
    std::printf("Usage: %s rxpk rssi size [key=value...] | stat | pull | check | --version\n", prog);
}

int run_forwarder(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "tarnwick";

    // The words alone, before the settings: nothing read, sent or logged.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tarnwick " TARNWICK_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage(prog);
        return 0;
    }

    openlog("tarnwick", LOG_PID | LOG_CONS, LOG_USER);

    if (argc < 2)
        fatal_exit("%s: need argument", prog);
    // Only the word alone: "check" with more words is a frame's first word.
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) {
        int status = run_check(prog);
        closelog();
        return status;
    }

    read_settings(prog);
    if (const char *problem = config_problem())
        fatal_exit("cannot read %s: %s", CONFIG_PATH, problem);
    convert_settings(prog);
    tmst_clock_use(gw_settings.tmst_monotonic ? TmstClock::monotonic : TmstClock::realtime);

    if (const char *option = unsafe_setting())
        fatal_exit("option %s holds a character that would break the record (a quote, backslash, control "
                   "character or byte that is no UTF-8): set lorawan.radio.%s",
                   option, option);
    if (prefetched_value_cut(gw_settings.server))
        fatal_exit("option server is longer than 63 characters: set lorawan.general.server");
    if (port_out_of_range(gw_settings.port)) {
        const number_limits &port = limits_of(number_option::port);
        fatal_exit("option port '%s' is not a number from %i to %i: set lorawan.general.port", gw_settings.port,
                   port.low, port.high);
    }

    int gai = resolve_server(&server_addrs);
    if (gai != 0) {
        log_debug(LOG_ERR, "failed to open socket to any of %s:%s, %s", gw_settings.server, gw_settings.port,
                  gai_strerror(gai));
        // A temporary failure is the WAN's or the DNS's (at boot, often),
        // not the setting's.
        if (gai == EAI_AGAIN)
            fatal_exit_unless_logged(
                "server '%s' cannot be resolved (%s): the router's DNS did not answer; check the WAN, `nslookup %s`",
                gw_settings.server, gai_strerror(gai), gw_settings.server);
        fatal_exit_unless_logged(
            "server '%s' port '%s' cannot be resolved (%s): check lorawan.general.server and lorawan.general.port",
            gw_settings.server, gw_settings.port, gai_strerror(gai));
    }

    if (!parse_gateway_id(gw_settings.gateway_id, &gateway_eui)) {
        log_debug(LOG_ERR, "[GEUI] GatewayID: %s ERR", gw_settings.gateway_id);
        if (std::strcmp(gw_settings.gateway_id, "gateway_id") == 0)
            fatal_exit_unless_logged("gateway_id is not set: set lorawan.general.gateway_id");
        fatal_exit_unless_logged("gateway_id '%s' is not 16 hexadecimal digits: set lorawan.general.gateway_id",
                                 gw_settings.gateway_id);
    }

    // Written whatever pfwd_debug says. The SF text comes from the
    // configuration: refused above only where it would break a record, it
    // may still hold a C1 control (U+0080-U+009F), shown as \xNN here.
    char sf[4 * SLOT_SIZE];
    show_text(sf, sizeof sf, gw_settings.SF);
    syslog(LOG_NOTICE, "Listening at SF%sBW125 on %u.%06u Mhz.\n", sf, gw_settings.frequency / 1000000,
           gw_settings.frequency % 1000000);

    if (std::strcmp(argv[1], "stat") == 0)
        send_stat();
    else if (argc == 2 && std::strcmp(argv[1], "pull") == 0) // the word alone, as `check`
        pull_without_uplink();
    else if (argc >= 4) { // a first word, the rssi and the size, then the radio side's words
        frame_words words;
        read_frame_words(prog, argv + 4, argc - 4, &words);
        forward_rxpk(std::atoi(argv[2]), std::atoi(argv[3]), words);
    } else {
        print_usage(prog);
    }

    closelog();
    free_server_addrs();
    return 0;
}
