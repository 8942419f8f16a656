// SPDX-License-Identifier: ISC
// The run sequence of tarnwick and its log gate, seen from outside: exit
// status, standard output, every system-log line with its priority, and what
// reaches the server. The jobs' records are tested elsewhere.

#include "tests/support/gateway_values.h"
#include "tests/support/run_timing.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// argv[0] as the radio side passes it; the lines name it.
const char *const PROG = INSTALLED_TARNWICK;
const std::string &LISTENING = LISTENING_LINE;
// The usage line after "Usage: PROG": the frame's words, then every other job.
const char *const USAGE_REST = " rxpk rssi size [key=value...] | stat | pull | check | --version\n";

// Name lookups from /etc/hosts alone: no resolver traffic leaves the run.
void hosts_from_files_only(const std::string &dir)
{
    resolve_names_locally(dir, {"ns.example.test"});
}

// The runs of these tests, for a plain fixture or a table's.
template <class Base> class with_sequence_runs : public Base {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stub.ok());
        stub.set_script(ack_everything());
    }

    run_result run(std::vector<std::string> args, std::optional<std::string> config, run_options opt = {})
    {
        opt.args = std::move(args);
        opt.argv0 = PROG;
        opt.config = std::move(config);
        opt.prepare = hosts_from_files_only;
        return run_program(opt, &stub);
    }

    std::string config(const config_overrides &overrides = {}) { return lorawan_config(stub.port(), overrides); }

    server_stub stub;
};

using RunSequence = with_sequence_runs<::testing::Test>;

// Deterministic bytes of every value.
std::string junk(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// A configuration the run cannot use: the text of /etc/config/lorawan (made
// when the row runs, from the usual text), and what else `opt` does to it.
struct unusable_case {
    const char *name;
    std::function<std::optional<std::string>(const std::string &usual)> text;
    run_options opt;
    bool needs_root;
    const char *line; // the run's one log line, a pattern; nullptr: see the test
};

std::optional<std::string> no_text(const std::string &)
{
    return std::nullopt;
}

// The error texts of the C library differ between libraries: only their
// presence is pinned.
constexpr const char *CANNOT_READ = "err: cannot read /etc/config/lorawan: [A-Z].*";
constexpr const char *NOT_UCI = "err: cannot read /etc/config/lorawan: not valid UCI syntax at line [0-9]+";

// The lines of the usual configuration, to name the line after them.
std::string line_after_the_usual(int port)
{
    std::string usual = lorawan_config(port);
    return std::to_string(std::count(usual.begin(), usual.end(), '\n') + 1);
}

const unusable_case UNUSABLE_CASES[] = {
    {"NoFile",
     no_text,
     {},
     false,
     "err: cannot read /etc/config/lorawan: missing: create it, or reinstall the package"},
    {"ADirectory",
     no_text,
     {.config_is_directory = true},
     false,
     "err: cannot read /etc/config/lorawan: not a regular file"},
    // A valid file without sections: it is the missing gateway_id that ends the run.
    {"AnEmptyFile",
     [](const std::string &) { return std::optional<std::string>(""); },
     {},
     false,
     "err: gateway_id is not set: set lorawan.general.gateway_id"},
    {"UnreadableToTheRunsUser",
     [](const std::string &usual) { return std::optional<std::string>(usual); },
     {.as_user = NOBODY, .root_owned = {{"etc/config/lorawan", 0600}}},
     true,
     CANNOT_READ},
    // The reader gives up at the first line it cannot parse, so even 10 MB
    // of junk costs little time.
    {"TenMegabytesOfJunk",
     [](const std::string &) { return std::optional<std::string>(junk(10 << 20, 1)); },
     {},
     false,
     NOT_UCI},
    {"ValidConfigurationThenTenMegabytesOfJunk",
     [](const std::string &) { return std::optional<std::string>(lorawan_config(1700) + junk(10 << 20, 2)); },
     {},
     false,
     NOT_UCI},
    {"HundredKilobyteLineThatIsNoCommand",
     [](const std::string &) {
         return std::optional<std::string>(lorawan_config(1700) + std::string(100 << 10, 'x') + "\n");
     },
     {},
     false,
     nullptr},
};

class UnusableConfiguration : public with_sequence_runs<::testing::TestWithParam<unusable_case>> {};

// A value of pull_window, protocol or downlink and what an uplink's run
// makes of it with pfwd_debug on: the notice of a value that is not valid
// (the option's default is used instead), the version byte of its datagrams,
// whether it pulls and how long it listens. `check` judges the same values
// (check_test.cpp).
struct downlink_option_case {
    const char *name;
    config_overrides overrides;       // over pull_window '1'
    std::vector<std::string> notices; // each after "notice: PROG: option "
    std::uint8_t version;
    bool pulls;
    int window; // seconds; over LONGEST_WAIT: still listening then
};

// How long a row waits for a pull to end: a longer window is seen to be
// longer than the default's and the run is stopped.
constexpr std::chrono::seconds LONGEST_WAIT{7};

// 2^64 + 2: a reading that wraps gets 2.
const char *const WRAPS_TO_2 = "18446744073709551618";

std::string digits_filling_a_slot(const char *digits)
{
    return std::string(63 - std::string(digits).size(), '0') + digits;
}

const downlink_option_case DOWNLINK_OPTION_CASES[] = {
    {"PullWindowBelowTheLimit",
     {{"pull_window", "0"}},
     {"pull_window='0' is not 1 to 30 seconds: using 5"},
     1,
     true,
     5},
    {"PullWindowAtTheLowLimit", {}, {}, 1, true, 1},
    {"PullWindowAtTheHighLimit", {{"pull_window", "30"}}, {}, 1, true, 30},
    {"PullWindowAboveTheLimit",
     {{"pull_window", "31"}},
     {"pull_window='31' is not 1 to 30 seconds: using 5"},
     1,
     true,
     5},
    // Both are used: seven seconds, version 2.
    {"PullWindowAndProtocolWithLeadingZeros", {{"pull_window", "0007"}, {"protocol", "0002"}}, {}, 2, true, 7},
    {"PullWindowFillingTheSlot", {{"pull_window", digits_filling_a_slot("2")}}, {}, 1, true, 2},
    {"PullWindowBeyondIntegerRange",
     {{"pull_window", WRAPS_TO_2}},
     {std::string("pull_window='") + WRAPS_TO_2 + "' is not 1 to 30 seconds: using 5"},
     1,
     true,
     5},
    {"PullWindowWithASign", {{"pull_window", "+2"}}, {"pull_window='+2' is not 1 to 30 seconds: using 5"}, 1, true, 5},
    {"ProtocolBelowTheLimit", {{"protocol", "0"}}, {"protocol='0' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolAtTheLowLimit", {{"protocol", "1"}}, {}, 1, true, 1},
    {"ProtocolAtTheHighLimit", {{"protocol", "2"}}, {}, 2, true, 1},
    {"ProtocolAboveTheLimit", {{"protocol", "3"}}, {"protocol='3' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolFillingTheSlot", {{"protocol", digits_filling_a_slot("2")}}, {}, 2, true, 1},
    {"ProtocolBeyondIntegerRange",
     {{"protocol", WRAPS_TO_2}},
     {std::string("protocol='") + WRAPS_TO_2 + "' is not 1 or 2: using 1"},
     1,
     true,
     1},
    {"ProtocolWithASign", {{"protocol", "+2"}}, {"protocol='+2' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolWithALeadingBlank", {{"protocol", " 2"}}, {"protocol=' 2' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolWithATrailingBlank", {{"protocol", "2 "}}, {"protocol='2 ' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolAsADecimal", {{"protocol", "2.0"}}, {"protocol='2.0' is not 1 or 2: using 1"}, 1, true, 1},
    {"ProtocolInHexadecimal", {{"protocol", "0x2"}}, {"protocol='0x2' is not 1 or 2: using 1"}, 1, true, 1},
    {"DownlinkAtTheLowLimit", {{"downlink", "0"}}, {}, 1, false, 0},
    {"DownlinkAtTheHighLimit", {{"downlink", "1"}}, {}, 1, true, 1},
    {"DownlinkAboveTheLimit", {{"downlink", "2"}}, {"downlink='2' is not 0 or 1: using 1"}, 1, true, 1},
    {"DownlinkWithLeadingZeros", {{"downlink", "000"}}, {}, 1, false, 0},
    {"DownlinkBeyondIntegerRange",
     {{"downlink", "18446744073709551616"}},
     {"downlink='18446744073709551616' is not 0 or 1: using 1"},
     1,
     true,
     1},
    {"DownlinkWithASign", {{"downlink", "-0"}}, {"downlink='-0' is not 0 or 1: using 1"}, 1, true, 1},
    {"DownlinkAsAWord", {{"downlink", "no"}}, {"downlink='no' is not 0 or 1: using 1"}, 1, true, 1},
    // Each notice, in the order of the options.
    {"EveryDownlinkOptionInvalid",
     {{"pull_window", "1s"}, {"protocol", "two"}, {"downlink", "off"}},
     {"pull_window='1s' is not 1 to 30 seconds: using 5", "protocol='two' is not 1 or 2: using 1",
      "downlink='off' is not 0 or 1: using 1"},
     1,
     true,
     5},
};

class DownlinkOptionValues : public with_sequence_runs<::testing::TestWithParam<downlink_option_case>> {};

// A port value: refused (the run ends before anything is sent), or used:
// "{port}" in the value stands for the stub's port, where the status
// record then arrives; the others are used in a network of the run's own.
struct port_case {
    const char *name;
    std::string value;
    bool refused;
};

const port_case PORT_CASES[] = {
    {"BelowTheLimit", "0", true},
    {"AtTheLowLimit", "1", false},
    {"AtTheHighLimit", "65535", false},
    {"AboveTheLimit", "65536", true},
    {"WithLeadingZeros", "000{port}", false},
    // 2^64 + 1700.
    {"BeyondIntegerRange", "18446744073709553316", true},
    // The resolver would read these as numbers, and wrap a negative one.
    {"WithAPlusSign", "+{port}", true},
    {"Negative", "-1", true},
    {"WithALeadingBlank", " {port}", true},
};

class PortValues : public with_sequence_runs<::testing::TestWithParam<port_case>> {};

// SF and coderate go into the rxpk record and the listening line as they
// are, whatever their value (only `check` judges them): no notice, no
// refusal.
struct radio_option_case {
    const char *name;
    const char *sf;
    const char *coderate;
};

const radio_option_case RADIO_OPTION_CASES[] = {
    {"BelowTheLimits", "6", "4"},  {"AtTheLowLimits", "7", "5"},  {"AtTheHighLimits", "12", "8"},
    {"AboveTheLimits", "13", "9"}, {"LeadingZeros", "007", "05"}, {"Signs", "+7", "+5"},
    {"NotNumbers", "7.0", "4/5"},
};

class RadioOptionValues : public with_sequence_runs<::testing::TestWithParam<radio_option_case>> {};

} // namespace

// A run that fails says why in one error line, whatever pfwd_debug says.
TEST_F(RunSequence, NoArgumentExitsWithStatusOneAndOneErrorLine)
{
    run_result r = run({}, config());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log_lines(r), std::vector<std::string>{std::string("err: ") + PROG + ": need argument"});
    EXPECT_TRUE(r.datagrams.empty());
}

TEST_F(RunSequence, FewerThanThreeArgumentsPrintTheUsageLine)
{
    const std::vector<std::string> cases[] = {{"rxpk", "12"}, {"rxpk"}, {"foo"}, {"STAT", "1"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        run_result r = run(args, config());
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, std::string("Usage: ") + PROG + USAGE_REST);
        EXPECT_EQ(log_lines(r), std::vector<std::string>{LISTENING});
        EXPECT_TRUE(r.datagrams.empty());
    }
}

// The words alone, before the settings: no configuration, no /var/iot, and
// nothing read, logged or sent. With more words they are no such request.
TEST_F(RunSequence, VersionAndHelpNeedNothingAndLeaveNoTrace)
{
    struct {
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {{"--version"}, "tarnwick " TARNWICK_VERSION "\n"},
        {{"--help"}, std::string("Usage: ") + PROG + USAGE_REST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run(c.args, std::nullopt, {.create_iot_dir = false});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(log_lines(r).empty()) << r.log_text();
        EXPECT_TRUE(r.datagrams.empty());
    }
    run_result r = run({"--version", "x"}, config());
    EXPECT_EQ(r.out, std::string("Usage: ") + PROG + USAGE_REST);
    EXPECT_EQ(log_lines(r), std::vector<std::string>{LISTENING});
}

// Lookups 1 to 7 happen while pfwd_debug still holds its own name, which
// reads as 0: their lines are never written. From lookup 8 on a missing
// option is logged when pfwd_debug is a non-zero number.
TEST_F(RunSequence, MissingOptionsAreLoggedOnlyFromLookupEightOnWithTheGateOpen)
{
    const std::string sf = std::string("notice: ") + PROG + ": get option sf=SF";
    const std::string coderate = std::string("notice: ") + PROG + ": get option coderate=coderate";
    const std::string bw = std::string("notice: ") + PROG + ": get option bw=BW";
    const std::string frequency = std::string("notice: ") + PROG + ": get option frequency=rx_frequency";
    const std::string listening_sf = "notice: Listening at SFSFBW125 on 868.100000 Mhz.";
    struct {
        const char *name;
        config_overrides overrides;
        std::vector<std::string> lines;
    } cases[] = {
        {"all options present", {}, {LISTENING}},
        {"general options 1-6 missing (gateway_id aside)",
         {{"server", std::nullopt},
          {"port", std::nullopt},
          {"mail", std::nullopt},
          {"lati", std::nullopt},
          {"long", std::nullopt}},
         {LISTENING}},
        {"radio options missing",
         {{"SF", std::nullopt}, {"coderate", std::nullopt}, {"BW", std::nullopt}, {"rx_frequency", std::nullopt}},
         {sf, coderate, bw, frequency, listening_sf}},
        {"radio options missing, pfwd_debug 2", {{"pfwd_debug", "2"}, {"SF", std::nullopt}}, {sf, listening_sf}},
        {"radio options missing, pfwd_debug 0", {{"pfwd_debug", "0"}, {"SF", std::nullopt}}, {listening_sf}},
        {"radio options missing, pfwd_debug empty (UCI drops it)",
         {{"pfwd_debug", ""}, {"SF", std::nullopt}},
         {listening_sf}},
        {"radio options missing, pfwd_debug a space", {{"pfwd_debug", " "}, {"SF", std::nullopt}}, {listening_sf}},
        {"radio options missing, pfwd_debug no", {{"pfwd_debug", "no"}, {"SF", std::nullopt}}, {listening_sf}},
        // Its own line is never written: the slot still reads as 0.
        {"pfwd_debug missing", {{"pfwd_debug", std::nullopt}, {"SF", std::nullopt}}, {listening_sf}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run({"rxpk", "12"}, config(c.overrides));
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        EXPECT_EQ(log_lines(r), c.lines);
        EXPECT_TRUE(r.datagrams.empty());
    }
}

TEST_F(RunSequence, ListeningLineShowsSpreadingFactorAndFrequency)
{
    struct {
        config_overrides overrides;
        const char *line;
    } cases[] = {
        {{{"SF", "12"}, {"rx_frequency", "869525000"}}, "Listening at SF12BW125 on 869.525000 Mhz."},
        {{{"rx_frequency", std::nullopt}}, "Listening at SF7BW125 on 868.100000 Mhz."},
        {{{"rx_frequency", "868.1e6"}}, "Listening at SF7BW125 on 868.100000 Mhz."},
        {{{"rx_frequency", "abc"}}, "Listening at SF7BW125 on 0.000000 Mhz."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The gate is closed so that the listening line is the only one.
        config_overrides overrides = c.overrides;
        overrides.push_back({"pfwd_debug", "0"});
        run_result r = run({"rxpk", "12"}, config(overrides));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(log_lines(r), std::vector<std::string>{std::string("notice: ") + c.line});
    }
}

// A missing server means this host; a missing port means 1700. Seen from
// where the status job's datagram arrives (its content is not looked at).
TEST_F(RunSequence, MissingServerAndPortFallBackToTheirDefaults)
{
    {
        SCOPED_TRACE("no server option");
        run_result r = run({"stat"}, config({{"server", std::nullopt}}));
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        EXPECT_EQ(r.datagrams.size(), 1u);
    }
    {
        SCOPED_TRACE("no port option");
        server_stub at_1700(1700, "127.0.0.2");
        ASSERT_TRUE(at_1700.ok()) << "127.0.0.2:1700 is taken";
        at_1700.set_script(ack_everything());
        run_result r = run({"stat"}, config({{"server", "127.0.0.2"}, {"port", std::nullopt}}), {});
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        at_1700.service();
        EXPECT_EQ(at_1700.received().size(), 1u);
        EXPECT_TRUE(r.datagrams.empty());
    }
    {
        SCOPED_TRACE("server given by name");
        run_result r = run({"stat"}, config({{"server", "ns.example.test"}}));
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        EXPECT_EQ(r.datagrams.size(), 1u);
    }
}

TEST_F(RunSequence, UnresolvableServerEndsTheRunBeforeAnythingIsSent)
{
    // With pfwd_debug on, the gated line is the run's one error line; with
    // it off, a line naming the options to check. The resolver's own words
    // differ between C libraries: only where they stand is pinned.
    const std::string port = std::to_string(stub.port());
    struct {
        config_overrides overrides;
        std::string gated;
        std::string always;
    } cases[] = {
        // The C library decides whether the name is unknown or the DNS did
        // not answer (musl asks it even with /etc/hosts alone, and nothing
        // answers in the run's own network).
        {{{"server", "no-such-host.invalid"}},
         "err: failed to open socket to any of no-such-host\\.invalid:" + port + ", .+",
         "err: server 'no-such-host\\.invalid' (?:port '" + port +
             "' cannot be resolved \\(.+\\): check lorawan\\.general\\.server and lorawan\\.general\\.port|"
             "cannot be resolved \\(.+\\): the router's DNS did not answer; check the WAN, "
             "`nslookup no-such-host\\.invalid`)"},
        {{{"port", "no-such-service"}},
         "err: failed to open socket to any of 127\\.0\\.0\\.1:no-such-service, .+",
         "err: server '127\\.0\\.0\\.1' port 'no-such-service' cannot be resolved \\(.+\\): check "
         "lorawan\\.general\\.server and lorawan\\.general\\.port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.always);
        for (const char *debug : {"1", "0"}) {
            config_overrides overrides = c.overrides;
            overrides.push_back({"pfwd_debug", debug});
            // Its own network: whatever the resolver tried could not leave.
            run_result r = run({"stat"}, config(overrides), {.private_net = true});
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            std::vector<std::string> lines = log_lines(r);
            ASSERT_EQ(lines.size(), 1u) << "pfwd_debug " << debug << "\n" << r.log_text();
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(*debug == '1' ? c.gated : c.always)))
                << "pfwd_debug " << debug << ": " << lines[0];
        }
    }
}

// A resolver that does not answer (the WAN or the router's DNS down, as at
// boot) is said to be that, not a setting at fault.
TEST_F(RunSequence, ServerNameWithoutAnswerFromTheDnsBlamesTheDnsNotTheSetting)
{
    const std::string port = std::to_string(stub.port());
    for (const char *debug : {"1", "0"}) {
        SCOPED_TRACE(std::string("pfwd_debug ") + debug);
        run_options opt{.args = {"stat"},
                        .argv0 = PROG,
                        .config = config({{"server", "ns.example.test"}, {"pfwd_debug", debug}}),
                        .private_net = true};
        opt.prepare = write_unanswering_dns;
        run_result r = run_program(opt, &stub);
        EXPECT_EQ(r.exit_status, 1);
        std::vector<std::string> lines = log_lines(r);
        ASSERT_EQ(lines.size(), 1u) << r.log_text();
        const std::string want =
            *debug == '1' ? "err: failed to open socket to any of ns\\.example\\.test:" + port + ", .+"
                          : "err: server 'ns\\.example\\.test' cannot be resolved \\(.+\\): the router's DNS did not "
                            "answer; check the WAN, `nslookup ns\\.example\\.test`";
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(want))) << lines[0];
        EXPECT_TRUE(r.datagrams.empty());
    }
}

// The identifier must be 16 hexadecimal digits; anything else ends the run
// with status 1 before the listening line and before any datagram. Text of
// 16 characters that are not all hex digits is refused too, rather than sent
// as whatever prefix happens to parse.
TEST_F(RunSequence, GatewayIdentifierMustBeSixteenHexDigits)
{
    struct {
        const char *name;
        std::optional<std::string> gateway_id;
        const char *logged; // the slot's text in the error line; nullptr: accepted
    } cases[] = {
        {"16 hex digits, lower case", "a840411d2c3b4e5f", nullptr},
        {"16 hex digits, upper case", "A840411D2C3B4E5F", nullptr},
        {"15 characters", "a840411d2c3b4e5", "a840411d2c3b4e5"},
        {"17 characters", "a840411d2c3b4e5f0", "a840411d2c3b4e5f0"},
        {"missing: the slot keeps its name", std::nullopt, "gateway_id"},
        {"empty: UCI drops the option", "", "gateway_id"},
        {"16 characters, one not hex", "a840411d2c3b4e5g", "a840411d2c3b4e5g"},
        {"16 characters with a 0x prefix", "0x40411d2c3b4e5f", "0x40411d2c3b4e5f"},
        {"16 characters with a space", "a840411d 2c3b4e5", "a840411d 2c3b4e5"},
        {"16 characters with a sign", "-840411d2c3b4e5f", "-840411d2c3b4e5f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *debug : {"1", "0"}) {
            run_result r = run({"stat"}, config({{"gateway_id", c.gateway_id}, {"pfwd_debug", debug}}));
            if (!c.logged) {
                EXPECT_EQ(r.exit_status, 0) << r.log_text();
                EXPECT_EQ(r.datagrams.size(), 1u);
                continue;
            }
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_TRUE(r.datagrams.empty());
            // One error line: the gated one while pfwd_debug is on, else one
            // that names the option to set.
            std::string expected = std::string("err: [GEUI] GatewayID: ") + c.logged + " ERR";
            if (*debug == '0')
                expected = std::string(c.logged) == "gateway_id"
                               ? "err: gateway_id is not set: set lorawan.general.gateway_id"
                               : std::string("err: gateway_id '") + c.logged +
                                     "' is not 16 hexadecimal digits: set lorawan.general.gateway_id";
            EXPECT_EQ(log_lines(r), std::vector<std::string>{expected}) << "pfwd_debug " << debug;
        }
    }
}

// Without a configuration it can read, the run ends with status 1 before
// anything is sent, and its one error line says why (the log gate stays
// closed: pfwd_debug was never read).
TEST_P(UnusableConfiguration, EndsTheRunWithOneErrorLine)
{
    const unusable_case &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root: the file must be another user's";
    run_result r = run({"stat"}, c.text(config()), c.opt);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = log_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.log_text();
    // nullptr: the line after the usual configuration's is at fault
    const std::string line =
        c.line ? c.line
               : "err: cannot read /etc/config/lorawan: not valid UCI syntax at line " + line_after_the_usual(1700);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(line))) << lines[0];
    EXPECT_TRUE(r.datagrams.empty());
    EXPECT_LT(r.wall, scaled(5s));
}

INSTANTIATE_TEST_SUITE_P(, UnusableConfiguration, ::testing::ValuesIn(UNUSABLE_CASES), row_name());

// The built-in reader holds a fixed table of sections: a file beyond it is
// refused as too large, at once, where libuci would read it whole.
TEST_F(RunSequence, FileBeyondTheReadersTableIsRefusedAsTooLargeAtOnce)
{
    // `check` names the backend; without a gateway_id it probes nothing.
    run_result backend = run({"check"}, std::string());
    if (backend.out.find("read with the builtin UCI backend") == std::string::npos)
        GTEST_SKIP() << "libuci reads such a file: " << backend.out;

    std::string text;
    for (int i = 0; i < 20000; i++)
        text += "config radio 'r" + std::to_string(i) + "'\n";
    run_result r = run({"stat"}, config() + text);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(
        log_lines(r),
        std::vector<std::string>{
            "err: cannot read /etc/config/lorawan: too large: more sections or longer names than tarnwick reads"});
    EXPECT_TRUE(r.datagrams.empty());
    EXPECT_LT(r.wall, scaled(1s));
}

TEST_P(DownlinkOptionValues, NoticeAndEffect)
{
    const downlink_option_case &c = GetParam();
    config_overrides overrides = {{"pull_window", "1"}};
    overrides.insert(overrides.end(), c.overrides.begin(), c.overrides.end());
    const bool stopped = std::chrono::seconds(c.window) > LONGEST_WAIT;
    run_options opt{.data = UPLINK_PAYLOAD};
    // Later under a launcher, which slows the start by seconds (valgrind
    // under load: up to about nine before the PULL_DATA goes out).
    if (stopped)
        opt.kill_after = LONGEST_WAIT + 500ms + (scaled(3000ms) - 3000ms);
    run_result r = run({"rxpk", "-57", std::to_string(UPLINK_FRAME.size())}, config(overrides), opt);

    const std::string prefix = std::string("notice: ") + PROG + ": option ";
    std::vector<std::string> notices;
    for (const std::string &l : log_lines(r))
        if (l.starts_with(prefix))
            notices.push_back(l.substr(prefix.size()));
    EXPECT_EQ(notices, c.notices) << r.log_text();

    ASSERT_EQ(r.datagrams.size(), c.pulls ? 2u : 1u) << r.log_text();
    EXPECT_EQ(r.datagrams[0].data.at(3), ID_PUSH_DATA);
    for (const stub_datagram &d : r.datagrams)
        EXPECT_EQ(d.data.at(0), c.version);
    if (!c.pulls) {
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        return;
    }
    EXPECT_EQ(r.datagrams[1].data.at(3), ID_PULL_DATA);
    if (stopped) {
        EXPECT_EQ(r.signal, SIGKILL) << "ended by itself after " << listened(r).count() << " s";
        EXPECT_GE(listened(r), LONGEST_WAIT);
    } else {
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
        EXPECT_GE(listened(r), std::chrono::seconds(c.window));
        // The first receive that ends after the window: at most 200 ms later.
        EXPECT_LT(listened(r), std::chrono::seconds(c.window) + scaled(1000ms));
    }
}

INSTANTIATE_TEST_SUITE_P(, DownlinkOptionValues, ::testing::ValuesIn(DOWNLINK_OPTION_CASES), row_name());

TEST_P(PortValues, AreRefusedOrUsed)
{
    const port_case &c = GetParam();
    std::string value = c.value;
    const bool at_stub = value.find("{port}") != std::string::npos;
    if (at_stub)
        value.replace(value.find("{port}"), 6, std::to_string(stub.port()));
    run_result r = run({"stat"}, config({{"port", value}}), {.private_net = !at_stub});
    std::vector<std::string> lines = log_lines(r);
    if (c.refused) {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(lines, std::vector<std::string>{"err: option port '" + value +
                                                  "' is not a number from 1 to 65535: set lorawan.general.port"});
        EXPECT_TRUE(r.datagrams.empty());
        return;
    }
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], LISTENING) << r.log_text();
    EXPECT_EQ(r.datagrams.size(), at_stub ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(, PortValues, ::testing::ValuesIn(PORT_CASES), row_name());

TEST_P(RadioOptionValues, GoIntoTheRecordAsTheyAre)
{
    const radio_option_case &c = GetParam();
    run_result r = run({"rxpk", "-57", std::to_string(UPLINK_FRAME.size())},
                       config({{"SF", c.sf}, {"coderate", c.coderate}, {"downlink", "0"}}), {.data = UPLINK_PAYLOAD});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    std::vector<std::string> lines = log_lines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("notice: Listening at SF") + c.sf + "BW125 on 868.100000 Mhz.");
    for (const std::string &l : lines)
        EXPECT_FALSE(l.starts_with("notice: " + std::string(PROG) + ": option")) << l;
    ASSERT_EQ(r.datagrams.size(), 1u) << r.log_text();
    const std::string json = parse_gateway_datagram(r.datagrams[0].data).json;
    EXPECT_NE(json.find(std::string(R"("datr":"SF)") + c.sf + R"(BW125")"), std::string::npos) << json;
    EXPECT_NE(json.find(std::string(R"("codr":"4/)") + c.coderate + R"(")"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(, RadioOptionValues, ::testing::ValuesIn(RADIO_OPTION_CASES), row_name());
