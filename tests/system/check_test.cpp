// SPDX-License-Identifier: ISC
// `tarnwick check` against the loopback stub: the settings it prints, its
// verdicts and live probe in each situation an operator meets (a server
// that answers, stays silent, speaks only the other protocol version,
// refuses the port, does not resolve; a bad gateway_id; bad options), its
// exit status and its one summary line in the system log, and a PULL_RESP
// that comes during the probe handed over as a pull would hand it over.

#include "tests/fixtures/lorawan_frames.h"
#include "tests/support/gateway_values.h"
#include "tests/support/network_servers.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Names resolve from the run's own files: lns.example.test is the stub.
void private_names(const std::string &dir)
{
    resolve_names_locally(dir, {"lns.example.test"});
}

// Splits on '\n' only. A final newline leaves no empty last element ("a\nb\n" gives {"a", "b"}),
// empty text gives an empty vector, and a '\r' stays in its line.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A line of check's output as a pattern: the text as it is, except
//   {n}           a number that varies (milliseconds)
//   {port}        the port the configuration names
//   {any}         any text (what the C library says)
//   {backend}     the UCI backend the program was built with
//   {suggestion}  what check suggests for a bad gateway_id: the EUI-64 of
//                 this host's MAC address when an interface has one
//   {unknown}     the advice on a name that does not resolve: the C
//                 library decides whether the name is unknown (set the
//                 server) or the DNS did not answer (musl asks it even
//                 with /etc/hosts alone, and nothing answers in the run)
std::regex line_pattern(const std::string &text, const std::string &port)
{
    // Each placeholder and the regex fragment that stands for it. {suggestion} captures the
    // printed EUI-64 in group 1 and demands the same digits again through \1 in the uci command,
    // so the advice must name the EUI it just showed. That back-reference holds only while a
    // pattern holds no other capturing group before it, which is why the other fragments use
    // (?:...).
    static const std::vector<std::pair<std::string, std::string>> holes = {
        {"{n}", R"(\d+)"},
        {"{any}", ".+"},
        {"{backend}", "(?:builtin|libuci)"},
        {"{suggestion}", "(?:this router's MAC address gives the EUI-64 ([0-9a-f]{6}fffe[0-9a-f]{6}): "
                         "uci set lorawan\\.general\\.gateway_id=\\1|"
                         "set lorawan\\.general\\.gateway_id to the gateway's EUI)"},
        {"{unknown}", "(?:set lorawan\\.general\\.server|the router's DNS did not answer; check the WAN, `nslookup "
                      "[^`]+`)"},
    };
    // The regex is built up here, one character or placeholder at a time.
    std::string re;
    // Escapes each ECMAScript metacharacter, so "(4/5)" becomes "\(4/5\)" and the dot in
    // "868.100000" must be a dot rather than any character.
    auto literal = [&re](char c) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos)
            re += '\\';
        re += c;
    };
    // Walks the text once. A placeholder at the current position is swapped for its fragment; any
    // other character is copied as an escaped literal.
    for (std::size_t i = 0; i < text.size();) {
        // {port} is tried first because it is replaced by the configured port as literal text, not
        // by a pattern. The Signs case passes "+40000" (for a stub on 40000), which becomes
        // "\+40000" and so matches only that exact value.
        if (text.compare(i, 6, "{port}") == 0) {
            for (char c : port)
                literal(c);
            i += 6;
            continue;
        }
        // compare(i, size, name) == 0 is a prefix test at position i. Every placeholder is a
        // distinct brace-delimited word, so the order of the table does not matter.
        auto hole = std::find_if(holes.begin(), holes.end(),
                                 [&](const auto &h) { return text.compare(i, h.first.size(), h.first) == 0; });
        if (hole != holes.end()) {
            re += hole->second;
            i += hole->first.size();
            continue;
        }
        // A brace that starts none of the placeholders lands here and is escaped like any other
        // metacharacter.
        literal(text[i++]);
    }
    // Callers use regex_match, so the pattern must cover the whole line, not just part of it.
    return std::regex(re);
}

// Each of `patterns` matches a line of `out`, in this order.
void expect_in_order(const std::vector<std::string> &out, const std::vector<std::string> &patterns,
                     const std::string &port, const std::string &full)
{
    // A cursor into the output that only moves forward: each pattern must match a line after the
    // one the previous pattern matched, and any lines in between are skipped.
    std::size_t at = 0;
    for (const std::string &p : patterns) {
        // Compiled once per pattern, against the port the configuration names.
        std::regex re = line_pattern(p, port);
        while (at < out.size() && !std::regex_match(out[at], re))
            at++;
        // On failure the message names the missing pattern and quotes the whole output.
        EXPECT_LT(at, out.size()) << "no line \"" << p << "\" (in this order) in:\n" << full;
        // Once the cursor reaches the end, every later pattern would fail as well, so only the
        // first missing one is reported.
        if (at == out.size())
            return;
        // The matched line is used up, so two equal patterns need two separate lines.
        at++;
    }
}

// The summary lines check wrote to the system log.
std::vector<std::string> summaries(const run_result &r)
{
    // Keeps only check's own summary lines, at notice priority on success and err on failure.
    // log_lines has already confirmed each line comes from this run's program.
    std::vector<std::string> found;
    for (const std::string &l : log_lines(r))
        if (l.starts_with("notice: check: ") || l.starts_with("err: check: "))
            found.push_back(l);
    return found;
}

// Servers for the probe.
server_stub::script acks_in_own_version()
{
    // Answers every datagram for which ack_echoing_version gives bytes. An empty result means the
    // stub sends nothing back.
    return [](server_stub &s, const stub_datagram &d) {
        if (wire_bytes ack = ack_echoing_version(d); !ack.empty())
            s.reply(d, ack);
    };
}

// Answers only the datagrams of `version`.
server_stub::script answers_only(std::uint8_t version)
{
    // Datagrams in any other version, or empty ones, are left unanswered. The program therefore
    // meets silence in its configured version and tries the other one, as PROBE_V1_THEN_V2 and
    // PROBE_V2_THEN_V1 expect.
    return [version](server_stub &s, const stub_datagram &d) {
        if (!d.data.empty() && d.data[0] == version)
            if (wire_bytes ack = ack_echoing_version(d); !ack.empty())
                s.reply(d, ack);
    };
}

// Answers every datagram, in `version`.
server_stub::script answers_in(std::uint8_t version)
{
    // Unlike answers_only, this answers every datagram but always in `version`. In the
    // ServerAcknowledgesInTheOtherVersion case the ack's version alone tells the program what to
    // report, so only one probe is sent.
    return [version](server_stub &s, const stub_datagram &d) {
        if (wire_bytes ack = ack_in_version(d, version); !ack.empty())
            s.reply(d, ack);
    };
}

// A downlink the server had queued for this gateway, at the moment 2e9.
const std::string QUEUED_DOWNLINK =
    R"({"txpk":{"imme":false,"tmst":2000000000,"freq":869.5250244140625,"rfch":0,"powe":27,"ant":0,"brd":0,)"
    R"("modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":14,"data":")" +
    std::string(DOWNLINK_FRAME_BASE64) + R"("}})";

// The token of the PULL_RESP answering the PULL_DATA `d`.
wire_token resp_token(const stub_datagram &d)
{
    // Bytes 1 and 2 of the PULL_DATA, each XORed with its own fixed byte, so the token differs
    // from the pull's own. For example 0x12, 0x34 gives 0xb7, 0x6e. The TX_ACK expected in version
    // 2 must carry this token. at() throws on a datagram shorter than three bytes.
    return {static_cast<std::uint8_t>(d.data.at(1) ^ 0xa5), static_cast<std::uint8_t>(d.data.at(2) ^ 0x5a)};
}

// Acknowledges in the datagram's version, and sends the downlink `json`
// right after the PULL_ACK.
server_stub::script acks_then_downlink(const std::string &json = QUEUED_DOWNLINK)
{
    // The json string is copied into the script, so a temporary argument is fine.
    return [json](server_stub &s, const stub_datagram &d) {
        // An empty ack means this datagram is not acknowledged and no downlink follows it.
        wire_bytes ack = ack_echoing_version(d);
        if (ack.empty())
            return;
        // The PULL_ACK goes first, so the program sees its pull acknowledged before any PULL_RESP
        // arrives.
        s.reply(d, ack);
        // Byte 3 is the identifier. Only a PULL_DATA opens the way for a downlink; the stat
        // PUSH_DATA gets just its ack.
        if (d.data[3] == ID_PULL_DATA) {
            wire_token t = resp_token(d);
            // Sent in the pull's version with the derived token, passed to reply with a 20 ms
            // argument so it follows the ack during the probe.
            s.reply(d, make_pull_resp(json, d.data[0], t.first, t.second), 20ms);
        }
    };
}

// The datagrams of the probe: (version, identifier) each.
std::vector<std::pair<int, int>> kinds(const run_result &r)
{
    // One (version, identifier) pair per datagram, in arrival order. A missing byte reads as -1,
    // so a truncated datagram makes the comparison fail visibly rather than throw.
    std::vector<std::pair<int, int>> k;
    for (const stub_datagram &d : r.datagrams)
        k.emplace_back(d.data.size() > 0 ? d.data[0] : -1, d.data.size() > 3 ? d.data[3] : -1);
    return k;
}

// A probe in one version: the stat PUSH_DATA, then a PULL_DATA.
const std::vector<std::pair<int, int>> PROBE_V1 = {{1, ID_PUSH_DATA}, {1, ID_PULL_DATA}};
// The same probe pair, sent in version 2.
const std::vector<std::pair<int, int>> PROBE_V2 = {{2, ID_PUSH_DATA}, {2, ID_PULL_DATA}};
// A probe in version 1 that got no usable answer, followed by a second probe in version 2.
const std::vector<std::pair<int, int>> PROBE_V1_THEN_V2 = {
    {1, ID_PUSH_DATA}, {1, ID_PULL_DATA}, {2, ID_PUSH_DATA}, {2, ID_PULL_DATA}};
// The reverse order, for a configuration set to protocol 2.
const std::vector<std::pair<int, int>> PROBE_V2_THEN_V1 = {
    {2, ID_PUSH_DATA}, {2, ID_PULL_DATA}, {1, ID_PUSH_DATA}, {1, ID_PULL_DATA}};

// Printed after a successful probe. The EUI is the gateway_id that lorawan_config writes when it
// is not overridden.
const std::string ACKS_NOTE = "  note  an ACK shows only that the server parsed the datagrams, not that it knows "
                              "gateway EUI a840411d2c3b4e5f: check its console";

// Why there is no keep-alive instance.
const std::string KEEPALIVE_NOTE =
    "  note  keepalive is not 5 to 30: set lorawan.general.keepalive='10' for a listener between frames (class C "
    "downlinks, servers that drop a gateway without PULL_DATA)";
// Matched through line_pattern, so its parentheses and asterisk are escaped and count only as
// themselves.
const std::string INIT_SCRIPT_NOTE =
    "  note  the init script is not enabled (no /etc/rc.d/S*tarnwick): /etc/init.d/tarnwick enable";
// What the network servers want, said where the settings differ.
const std::string PROTOCOL_NOTE =
    "  note  The Things Stack and ChirpStack want protocol 2: set lorawan.general.protocol='2'";
// Printed when pull_window is not 7. The Version2WithEveryDownlinkOptionSet case sets 7 and
// protocol 2 and checks that this note and PROTOCOL_NOTE are both absent.
const std::string PULL_WINDOW_NOTE =
    "  note  The Things Stack wants pull_window 7: set lorawan.general.pull_window='7'";
// Takes the place of KEEPALIVE_NOTE when keepalive is set but downlink 0 rules out keep-alive
// pulls.
const std::string DOWNLINK_NOTE = "  note  downlink is 0: an uplink-only gateway never pulls";

// Links in /etc/rc.d, as `/etc/init.d/tarnwick enable` makes them (the
// script itself need not be there).
void rc_links(const std::string &dir, std::initializer_list<const char *> names)
{
    // mkdir fails if etc/rc.d already exists, so this can be called only once per run. ASSERT_EQ
    // returns from this function on failure, so no links are made.
    ASSERT_EQ(mkdir((dir + "/etc/rc.d").c_str(), 0755), 0) << std::strerror(errno);
    // Each link points to "../init.d/tarnwick", which may not exist, so check can only go by the
    // link's name.
    for (const char *name : names)
        ASSERT_EQ(symlink("../init.d/tarnwick", (dir + "/etc/rc.d/" + name).c_str()), 0) << std::strerror(errno);
}

// The init script enabled: its start link.
void init_script_enabled(const std::string &dir)
{
    // A stop link and a start link. The start link is the one that counts as enabled, as the
    // InitScriptOnlyStopLinked case shows.
    rc_links(dir, {"K10tarnwick", "S99tarnwick"});
}

// The line an option's verdict holds nowhere in the output.
std::function<void(const run_result &)> without(std::vector<std::string> lines)
{
    // The vector is copied into the lambda. Each string is searched for anywhere in the whole
    // output, as exact text: placeholders are not expanded here.
    return [lines](const run_result &r) {
        for (const std::string &l : lines)
            EXPECT_EQ(r.out.find(l), std::string::npos) << l << " in:\n" << r.out;
    };
}

// /etc/config/lorawan replaced by `text`, or removed (nullptr).
std::function<void(const std::string &)> config_file(const char *text)
{
    // The text pointer is stored as is, so it must outlive the run. String literals do.
    return [text](const std::string &dir) {
        // check_run always gives a configuration, so the rig has written this file before prepare
        // runs.
        std::string path = dir + "/etc/config/lorawan";
        // Removing it must succeed. With nullptr the run then finds no file at all, which is the
        // ConfigFileMissing case.
        ASSERT_EQ(unlink(path.c_str()), 0) << std::strerror(errno);
        // Otherwise the text is written verbatim, with no newline added, standing in for what
        // lorawan_config produced.
        if (text) {
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr) << path;
            std::fputs(text, f);
            std::fclose(f);
        }
    };
}

// One situation: the settings, the server (nullptr: silent), what check
// prints (lines as line_pattern() reads them, in this order, the last one
// the last line), whether it probes, and its exit status and summary line.
struct check_case {
    // The row's name, used when naming each instantiated test.
    const char *name;
    // Applied to lorawan_config after with_stub_port has replaced "{port}" in their values.
    config_overrides overrides;
    // The run's options. check_run replaces their args and config, so setting either here has no
    // effect.
    run_options opt;
    // nullptr leaves the stub without a script, so it receives datagrams but never answers.
    server_stub::script server;
    // Patterns in line_pattern syntax that must match lines in this order. The last one must also
    // match the last line of the output.
    std::vector<std::string> lines;
    // Whether exactly one "probe: " line appears. When false, the stub must also have received
    // nothing.
    bool probes;
    int exit_status;
    // The one summary line expected in the log, priority prefix included.
    const char *summary;
    // Extra expectations on the result, or nullptr when there are none.
    std::function<void(const run_result &)> check;
};

// The {suggestion} placeholder, kept as a string so it can be appended to expected lines with +.
const std::string SUGGESTED = "{suggestion}";

// Situations an operator meets, each run once by CheckSituations.
const check_case CHECK_CASES[] = {
    {"Version2WithEveryDownlinkOptionSet",
     {{"protocol", "2"}, {"pull_window", "7"}, {"downlink", "0"}},
     {},
     acks_in_own_version(),
     {"  pull_window   7", "  protocol      2", "  downlink      0", "verdicts:",
      "  ok    pull_window 7: the pull listens 7 s", "  ok    protocol 2: version 2, a TX_ACK for every downlink",
      "  ok    downlink 0: uplink only: no PULL_DATA after uplinks", "probe: 127.0.0.1 port {port}, protocol version 2",
      "  ok    PUSH_ACK in {n} ms", "  ok    PULL_ACK in {n} ms", ACKS_NOTE, "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) {
         // An answer in version 2 on the first try means there is no fallback probe in version 1.
         EXPECT_EQ(kinds(r), PROBE_V2);
         // without() builds the expectation and the trailing (r) applies it at once.
         without({PROTOCOL_NOTE, PULL_WINDOW_NOTE})(r);
     }},
    {"ServerByName",
     {{"server", "lns.example.test"}},
     {.prepare = private_names},
     acks_in_own_version(),
     {"  server        lns.example.test", "  ok    server lns.example.test resolves to 127.0.0.1",
      "probe: lns.example.test port {port}, protocol version 1", "  ok    PUSH_ACK in {n} ms",
      "  ok    PULL_ACK in {n} ms", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    // Silence in version 1, then in version 2.
    {"SilentServer",
     {},
     {},
     nullptr,
     {"probe: 127.0.0.1 port {port}, protocol version 1",
      "  FAIL  no answer from server 127.0.0.1 port {port} within 1000 ms, in protocol version 1 or 2: it is "
      "unreachable (check server, port and the firewall) or, with The Things Stack, gateway EUI a840411d2c3b4e5f is "
      "not registered there",
      "result: 1 failed (probe)"},
     true,
     1,
     "err: check: 1 failed (probe)",
     [](const run_result &r) {
         // Both versions are tried after silence.
         EXPECT_EQ(kinds(r), PROBE_V1_THEN_V2);
         // At least 1000 ms of waiting for each of the two versions. A lower bound needs no
         // scaled(), since a launcher only makes a run slower.
         EXPECT_GE(r.wall, 2000ms);
     }},
    {"ServerAnswersOnlyVersion2",
     {},
     {},
     answers_only(2),
     {"probe: 127.0.0.1 port {port}, protocol version 1",
      "  FAIL  the server answers only protocol version 2: set lorawan.general.protocol='2'",
      "result: 1 failed (protocol)"},
     true,
     1,
     "err: check: 1 failed (protocol)",
     [](const run_result &r) { EXPECT_EQ(kinds(r), PROBE_V1_THEN_V2); }},
    {"ServerAnswersOnlyVersion1",
     {{"protocol", "2"}},
     {},
     answers_only(1),
     {"probe: 127.0.0.1 port {port}, protocol version 2",
      "  FAIL  the server answers only protocol version 1: set lorawan.general.protocol='1'",
      "result: 1 failed (protocol)"},
     true,
     1,
     "err: check: 1 failed (protocol)",
     [](const run_result &r) { EXPECT_EQ(kinds(r), PROBE_V2_THEN_V1); }},
    // Acknowledgements in the other version tell it: no second probe.
    {"ServerAcknowledgesInTheOtherVersion",
     {},
     {},
     answers_in(2),
     {"probe: 127.0.0.1 port {port}, protocol version 1",
      "  FAIL  the server answers only protocol version 2: set lorawan.general.protocol='2'",
      "result: 1 failed (protocol)"},
     true,
     1,
     "err: check: 1 failed (protocol)",
     [](const run_result &r) { EXPECT_EQ(kinds(r), PROBE_V1); }},
    // Nothing listens on that port in a network of the run's own.
    {"RefusedPort",
     {{"port", "1700"}},
     {.private_net = true},
     nullptr,
     {"probe: 127.0.0.1 port 1700, protocol version 1",
      "  FAIL  server 127.0.0.1 port 1700 refused the datagrams (ICMP port unreachable): nothing listens there; "
      "check server and port",
      "result: 1 failed (probe)"},
     true,
     1,
     "err: check: 1 failed (probe)",
     // Told at once, not after waiting for an answer.
     [](const run_result &r) { EXPECT_LT(r.wall, scaled(900ms)); }},
    {"ServerDoesNotResolve",
     {{"server", "lns.example.invalid"}},
     {.prepare = private_names, .private_net = true},
     nullptr,
     {"  FAIL  server 'lns.example.invalid' does not resolve: {any}: {unknown}", "  ok    port {port}",
      "result: 1 failed (server)"},
     false,
     1,
     "err: check: 1 failed (server)",
     nullptr},
    // The WAN or the router's DNS down: the setting is not at fault.
    {"ServerNameWithoutAnswerFromTheDns",
     {{"server", "lns.example.test"}},
     {.prepare = write_unanswering_dns, .private_net = true},
     nullptr,
     {"  FAIL  server 'lns.example.test' does not resolve: {any}: the router's DNS did not answer; check the WAN, "
      "`nslookup lns.example.test`",
      "result: 1 failed (server)"},
     false,
     1,
     "err: check: 1 failed (server)",
     nullptr},
    {"GatewayIdTooShort",
     {{"gateway_id", "a840411d2c3b4e5"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a840411d2c3b4e5' is not 16 hexadecimal digits: " + SUGGESTED,
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdNotHexadecimal",
     {{"gateway_id", "a840411d2c3b4e5g"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a840411d2c3b4e5g' is not 16 hexadecimal digits: " + SUGGESTED,
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    // What the operator typed, when it holds an EUI or a MAC address: its
    // digits, not this router's MAC.
    {"GatewayIdWithColons",
     {{"gateway_id", "a8:40:41:1d:2c:3b:4e:5f"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a8:40:41:1d:2c:3b:4e:5f' is not 16 hexadecimal digits: its digits give the EUI-64 "
      "a840411d2c3b4e5f: uci set lorawan.general.gateway_id=a840411d2c3b4e5f",
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdWithDashesAndBlanks",
     {{"gateway_id", "A8-40-41 1D-2C-3B 4E-5F"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'A8-40-41 1D-2C-3B 4E-5F' is not 16 hexadecimal digits: its digits give the EUI-64 "
      "A840411D2C3B4E5F: uci set lorawan.general.gateway_id=A840411D2C3B4E5F",
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdIsAMacAddress",
     {{"gateway_id", "a8:40:41:2c:3b:4e"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a8:40:41:2c:3b:4e' is not 16 hexadecimal digits: its digits give the EUI-64 "
      "a84041fffe2c3b4e: uci set lorawan.general.gateway_id=a84041fffe2c3b4e",
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdIsAMacAddressInCapitals",
     {{"gateway_id", "A840412C3B4E"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'A840412C3B4E' is not 16 hexadecimal digits: its digits give the EUI-64 "
      "A84041FFFE2C3B4E: uci set lorawan.general.gateway_id=A84041FFFE2C3B4E",
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    // Neither 16 nor 12 digits, or other characters among them: nothing to
    // take from it.
    {"GatewayIdWithSeparatorsAndEighteenDigits",
     {{"gateway_id", "a8:40:41:1d:2c:3b:4e:5f:00"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a8:40:41:1d:2c:3b:4e:5f:00' is not 16 hexadecimal digits: " + SUGGESTED,
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdWithDots",
     {{"gateway_id", "a8.40.41.1d.2c.3b.4e.5f"}},
     {},
     acks_in_own_version(),
     {"  FAIL  gateway_id 'a8.40.41.1d.2c.3b.4e.5f' is not 16 hexadecimal digits: " + SUGGESTED,
      "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    {"GatewayIdNotSet",
     {{"gateway_id", std::nullopt}},
     {},
     acks_in_own_version(),
     {"  gateway_id    (not set)", "  FAIL  gateway_id is not set: " + SUGGESTED, "result: 1 failed (gateway_id)"},
     false,
     1,
     "err: check: 1 failed (gateway_id)",
     nullptr},
    // Each failure is named, in the order of the verdicts; the probe still
    // runs, in the version used instead.
    {"EveryBadOptionIsNamed",
     {{"SF", "13"},
      {"coderate", "9"},
      {"rx_frequency", "100000000"},
      {"pull_window", "0"},
      {"protocol", "3"},
      {"downlink", "yes"}},
     {},
     acks_in_own_version(),
     {"  FAIL  SF '13' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '9' is not 5 to 8 (4/9): set lorawan.radio.coderate",
      "  FAIL  rx_frequency '100000000' (100000000 Hz) is in no LoRa band: set lorawan.radio.rx_frequency",
      "  FAIL  pull_window '0' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol '3' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink 'yes' is not 0 or 1: uplinks pull downlinks instead: set lorawan.general.downlink",
      "probe: 127.0.0.1 port {port}, protocol version 1", "  ok    PUSH_ACK in {n} ms", "  ok    PULL_ACK in {n} ms",
      "result: 6 failed (SF, coderate, rx_frequency, pull_window, protocol, downlink)"},
     true,
     1,
     "err: check: 6 failed (SF, coderate, rx_frequency, pull_window, protocol, downlink)",
     nullptr},
    // Whether the init script runs keep-alive pulls: enabled, keepalive
    // set, downlink not 0; each reason for none a note, never a failure.
    {"KeepAliveEnabled",
     {{"keepalive", "10"}},
     {.prepare = init_script_enabled},
     acks_in_own_version(),
     {"  keepalive     10", "  ok    keepalive 10: each keep-alive pull listens 10 s", "keep-alive: every 10 s",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) { EXPECT_EQ(r.out.find("  note  keepalive"), std::string::npos) << r.out; }},
    {"KeepAliveInitScriptNotEnabled",
     {{"keepalive", "10"}},
     {},
     acks_in_own_version(),
     {"  ok    keepalive 10: each keep-alive pull listens 10 s", "keep-alive: none", INIT_SCRIPT_NOTE,
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) { EXPECT_EQ(r.out.find(KEEPALIVE_NOTE), std::string::npos) << r.out; }},
    {"KeepAliveNotSet",
     {},
     {.prepare = init_script_enabled},
     acks_in_own_version(),
     {"  keepalive     (not set)", "  ok    keepalive not set: no keep-alive pulls", "keep-alive: none", KEEPALIVE_NOTE,
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) { EXPECT_EQ(r.out.find(INIT_SCRIPT_NOTE), std::string::npos) << r.out; }},
    {"KeepAliveZero",
     {{"keepalive", "0"}},
     {.prepare = init_script_enabled},
     acks_in_own_version(),
     {"  ok    keepalive 0: no keep-alive pulls", "keep-alive: none", KEEPALIVE_NOTE, "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    {"KeepAliveWithDownlinkZero",
     {{"keepalive", "10"}, {"downlink", "0"}},
     {.prepare = init_script_enabled},
     acks_in_own_version(),
     {"  ok    keepalive 10: each keep-alive pull listens 10 s", "keep-alive: none", DOWNLINK_NOTE,
      "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) { EXPECT_EQ(r.out.find(KEEPALIVE_NOTE), std::string::npos) << r.out; }},
    // Where the radio may transmit: the region, where it came from, its
    // ranges narrowed and its caps lowered by the transmit options.
    {"RegionSetButRxFrequencyOutsideIt",
     {{"region", "EU868"}, {"rx_frequency", "915000000"}},
     {},
     acks_in_own_version(),
     {"  region        EU868",
      "  ok    rx_frequency 915000000 Hz: inside the US915/AU915/AS923 band, not a default uplink channel",
      "  FAIL  region EU868, but rx_frequency 915000000 Hz lies outside its receive band (863-870 MHz): set "
      "lorawan.radio.region or lorawan.radio.rx_frequency",
      "transmit: region EU868, antenna gain 0 dBi",
      "  M  868000001-868600000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 1.0 %",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: 1 failed (region)"},
     true,
     1,
     "err: check: 1 failed (region)",
     nullptr},
    {"RegionUS915FromRxFrequency",
     {{"rx_frequency", "903000000"}},
     {},
     acks_in_own_version(),
     {"  ok    region US915 from rx_frequency", "transmit: region US915 from rx_frequency, antenna gain 0 dBi",
      "  U  923299000-923301000 Hz, 500 kHz, EIRP 28 dBm (radio 28 dBm), no duty cycle",
      "  U  923899000-923901000 Hz, 500 kHz, EIRP 28 dBm (radio 28 dBm), no duty cycle",
      "  U  927499000-927501000 Hz, 500 kHz, EIRP 28 dBm (radio 28 dBm), no duty cycle",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) {
         // Exactly eight US915 rows. The case's lines show only three of them as samples.
         std::vector<std::string> out = split_lines(r.out);
         EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string &l) { return l.starts_with("  U  "); }),
                   8)
             << r.out;
     }},
    {"RegionFromRxFrequencyOutsideEveryRegion",
     {{"rx_frequency", "433175000"}},
     {},
     acks_in_own_version(),
     {"  ok    rx_frequency 433175000 Hz: EU433 channel 0 (433.175000 MHz)",
      "  ok    region none from rx_frequency: no check of frequency, bandwidth or duty cycle",
      "transmit: region none from rx_frequency, antenna gain 0 dBi",
      "  -  any frequency, any bandwidth, no EIRP cap, no duty cycle",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    {"RegionNoneWithEveryTransmitOption",
     {{"region", "none"},
      {"rx_frequency", "433175000"},
      {"tx_freq_min", "433050000"},
      {"tx_freq_max", "434790000"},
      {"tx_power_max", "20"},
      {"antenna_gain", "3"},
      {"dwell_time", "400"}},
     {},
     acks_in_own_version(),
     {"  region        none", "  tx_freq_min   433050000", "  tx_freq_max   434790000", "  tx_power_max  20",
      "  antenna_gain  3", "  dwell_time    400", "  ok    region none: no check of frequency, bandwidth or duty cycle",
      "  ok    tx_freq_min 433050000: no transmission below it",
      "  ok    tx_freq_max 434790000: no transmission above it", "  ok    tx_power_max 20: lowers the EIRP caps to it",
      "  ok    antenna_gain 3: 3 dBi taken off the EIRP", "  ok    dwell_time 400: no longer transmission",
      "transmit: region none, antenna gain 3 dBi",
      "  -  433050000-434790000 Hz, any bandwidth, EIRP 20 dBm (radio 17 dBm), no duty cycle",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    // Only RX2's sub-band is left, its cap lowered, never raised.
    {"EU868NarrowedToSubBandP",
     {{"region", "EU868"},
      {"tx_freq_min", "869400000"},
      {"tx_freq_max", "869650000"},
      {"tx_power_max", "27"},
      {"antenna_gain", "2"}},
     {},
     acks_in_own_version(),
     {"  ok    region EU868", "transmit: region EU868, antenna gain 2 dBi",
      "  P  869400000-869650000 Hz, 125/250 kHz, EIRP 27 dBm (radio 25 dBm), duty cycle 10.0 %",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) {
         // Only the P row survives the narrowed range, so every other EU868 row must be absent.
         for (const char *row : {"  K  ", "  L  ", "  M  ", "  N  ", "  R  "})
             EXPECT_EQ(r.out.find(row), std::string::npos) << row << " in:\n" << r.out;
     }},
    {"EU868PowerMaxAboveTheCaps",
     {{"tx_power_max", "36"}, {"tx_freq_min", "868000001"}, {"tx_freq_max", "868600000"}},
     {},
     acks_in_own_version(),
     {"transmit: region EU868 from rx_frequency, antenna gain 0 dBi",
      "  M  868000001-868600000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 1.0 %",
      "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    {"NoTransmitRangeLeft",
     {{"tx_freq_min", "869000000"}, {"tx_freq_max", "868000000"}},
     {},
     acks_in_own_version(),
     {"transmit: region EU868 from rx_frequency, antenna gain 0 dBi",
      "  FAIL  tx_freq_min and tx_freq_max leave no range of region EU868: every downlink is refused",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: 1 failed (transmit)"},
     true,
     1,
     "err: check: 1 failed (transmit)",
     nullptr},
    {"RegionInvalid",
     {{"region", "eu868"}},
     {},
     acks_in_own_version(),
     {"  region        eu868",
      "  FAIL  region 'eu868' is not EU868, US915 or none: EU868 from rx_frequency instead: set lorawan.radio.region",
      "transmit: region EU868 from rx_frequency, antenna gain 0 dBi",
      "probe: 127.0.0.1 port {port}, protocol version 1", "result: 1 failed (region)"},
     true,
     1,
     "err: check: 1 failed (region)",
     [](const run_result &r) {
         // Exactly one notice from the run about the bad region value, besides check's own verdict
         // line.
         std::vector<std::string> log = log_lines(r);
         EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                 [](const std::string &l) {
                                     // Matched by its end, so the process prefix in front of the
                                     // message does not matter.
                                     return l.starts_with("notice: ") &&
                                            l.ends_with(": option region='eu868' is not EU868, US915 or none: region "
                                                        "from rx_frequency");
                                 }),
                   1)
             << r.log_text();
     }},
    // The status loop of the init script: an interval, none, or a value it
    // cannot use.
    {"StatIntervalSet",
     {{"stat_interval", "30"}},
     {},
     acks_in_own_version(),
     {"  stat_interval 30", "  ok    stat_interval 30: the init script sends a status record every 30 s",
      "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    {"StatIntervalZero",
     {{"stat_interval", "0"}},
     {},
     acks_in_own_version(),
     {"  ok    stat_interval 0: no status records: servers show the gateway offline", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    {"StatIntervalNotAWholeNumber",
     {{"stat_interval", "30s"}},
     {},
     acks_in_own_version(),
     {"  FAIL  stat_interval '30s' is not 1 to 2147483647, or 0: no status records: servers show the gateway offline "
      "instead: set lorawan.general.stat_interval",
      "result: 1 failed (stat_interval)"},
     true,
     1,
     "err: check: 1 failed (stat_interval)",
     nullptr},
    // /var/iot as the runs need it.
    {"IotDirMissing",
     {},
     {.create_iot_dir = false},
     acks_in_own_version(),
     {"  FAIL  /var/iot: {any}: every frame fails until it is a writable directory: mkdir -p /var/iot",
      "result: 1 failed (/var/iot)"},
     true,
     1,
     "err: check: 1 failed (/var/iot)",
     nullptr},
    {"IotDirReadOnly",
     {},
     {.iot_read_only = true},
     acks_in_own_version(),
     {"  FAIL  /var/iot: {any}: every frame fails until it is a writable directory: mkdir -p /var/iot",
      "result: 1 failed (/var/iot)"},
     true,
     1,
     "err: check: 1 failed (/var/iot)",
     nullptr},
    {"IotDirIsALink",
     {},
     {.create_iot_dir = false,
      .prepare =
          [](const std::string &dir) {
              // The link target, an existing directory, so the only thing wrong with /var/iot is
              // that it is a link. create_iot_dir is false, so the rig has left the name free.
              ASSERT_EQ(mkdir((dir + "/var/elsewhere").c_str(), 0755), 0) << std::strerror(errno);
              // A relative target, resolved inside DIR/var.
              ASSERT_EQ(symlink("elsewhere", (dir + "/var/iot").c_str()), 0) << std::strerror(errno);
          }},
     acks_in_own_version(),
     {"  FAIL  /var/iot: a symbolic link: every frame fails until it is a writable directory: mkdir -p /var/iot",
      "result: 1 failed (/var/iot)"},
     true,
     1,
     "err: check: 1 failed (/var/iot)",
     nullptr},
    {"IotDirIsAFile",
     {},
     {.create_iot_dir = false,
      .prepare =
          [](const std::string &dir) {
              // An empty regular file where the directory belongs.
              std::FILE *f = std::fopen((dir + "/var/iot").c_str(), "w");
              // ASSERT_NE returns from the lambda before fclose if the file could not be made.
              ASSERT_NE(f, nullptr);
              std::fclose(f);
          }},
     acks_in_own_version(),
     {"  FAIL  /var/iot: not a directory: every frame fails until it is a writable directory: mkdir -p /var/iot",
      "result: 1 failed (/var/iot)"},
     true,
     1,
     "err: check: 1 failed (/var/iot)",
     nullptr},
    // Enabled at any start priority; a stop link alone is not enabled.
    {"InitScriptEnabledAtAnotherPriority",
     {},
     {.prepare =
          [](const std::string &dir) {
              // S50 counts as a start link just as S99 does. S99other belongs to another script
              // and must not matter either way.
              rc_links(dir, {"K50tarnwick", "S50tarnwick", "S99other"});
          }},
     acks_in_own_version(),
     {"keep-alive: none", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     without({INIT_SCRIPT_NOTE})},
    {"InitScriptOnlyStopLinked",
     {},
     {.prepare =
          [](const std::string &dir) {
              // None of these counts as a start link: K10 is a stop link, S99tarnwickx has an
              // extra character after the name, and Starnwick has no priority digits. The note
              // must therefore still appear.
              rc_links(dir, {"K10tarnwick", "S99tarnwickx", "Starnwick"});
          }},
     acks_in_own_version(),
     {"keep-alive: none", INIT_SCRIPT_NOTE, "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    // What keeps the file from being read, and where.
    {"ConfigFileMissing",
     {},
     {.prepare = config_file(nullptr)},
     acks_in_own_version(),
     {"  FAIL  cannot read /etc/config/lorawan: missing: create it, or reinstall the package",
      "result: 1 failed (settings)"},
     false,
     1,
     "err: check: 1 failed (settings)",
     nullptr},
    {"ConfigSyntaxError",
     {},
     {.prepare = config_file("config general 'general'\n\toption server '127.0.0.1'\n\toption mail ops team\n")},
     acks_in_own_version(),
     {"  FAIL  cannot read /etc/config/lorawan: not valid UCI syntax at line 3", "result: 1 failed (settings)"},
     false,
     1,
     "err: check: 1 failed (settings)",
     nullptr},
    // An invalid value fails its verdict, and leaves no keep-alive.
    {"KeepAliveInvalid",
     {{"keepalive", "60"}},
     {.prepare = init_script_enabled},
     acks_in_own_version(),
     {"  FAIL  keepalive '60' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "keep-alive: none", KEEPALIVE_NOTE, "result: 1 failed (keepalive)"},
     true,
     1,
     "err: check: 1 failed (keepalive)",
     nullptr},
};

// Each kind of value in every option that holds a number, judged by the
// run's own rule and limits (see run_sequence_test.cpp for what the run
// makes of the same values): digits alone, leading zeros allowed, any
// length. In the lines, {port} is the port as configured; in a value, the
// stub's port.
std::string slot_full_of(const char *digits)
{
    // Left-pads with '0' to 63 characters in all: "7" gives 62 zeros and then 7, "10" gives 61
    // zeros and then 10. `digits` must be no longer than 63 characters.
    return std::string(63 - std::strlen(digits), '0') + digits;
}

// The options that hold a number, fed values below, at and above their limits, and in forms other
// than plain digits.
const check_case OPTION_VALUE_CASES[] = {
    {"BelowTheLimits",
     {{"port", "0"}, {"SF", "6"}, {"coderate", "4"}, {"pull_window", "0"}, {"protocol", "0"}, {"keepalive", "4"}},
     {},
     acks_in_own_version(),
     {"  FAIL  port '0' is not a number from 1 to 65535: set lorawan.general.port",
      "  FAIL  SF '6' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '4' is not 5 to 8 (4/4): set lorawan.radio.coderate",
      "  FAIL  pull_window '0' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol '0' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  ok    downlink not set: uplinks pull downlinks",
      "  FAIL  keepalive '4' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "result: 6 failed (port, SF, coderate, pull_window, protocol, keepalive)"},
     false,
     1,
     "err: check: 6 failed (port, SF, coderate, pull_window, protocol, keepalive)",
     nullptr},
    // Nothing listens at those ports in a network of the run's own: only
    // the probe fails.
    {"AtTheLowLimits",
     {{"port", "1"},
      {"SF", "7"},
      {"coderate", "5"},
      {"pull_window", "1"},
      {"protocol", "1"},
      {"downlink", "0"},
      {"keepalive", "5"}},
     {.private_net = true},
     nullptr,
     {"  ok    port 1", "  ok    SF 7", "  ok    coderate 5 (4/5)", "  ok    pull_window 1: the pull listens 1 s",
      "  ok    protocol 1: version 1", "  ok    downlink 0: uplink only: no PULL_DATA after uplinks",
      "  ok    keepalive 5: each keep-alive pull listens 5 s", "probe: 127.0.0.1 port 1, protocol version 1",
      "result: 1 failed (probe)"},
     true,
     1,
     "err: check: 1 failed (probe)",
     nullptr},
    {"AtTheHighLimits",
     {{"port", "65535"},
      {"SF", "12"},
      {"coderate", "8"},
      {"pull_window", "30"},
      {"protocol", "2"},
      {"downlink", "1"},
      {"keepalive", "30"}},
     {.private_net = true},
     nullptr,
     {"  ok    port 65535", "  ok    SF 12", "  ok    coderate 8 (4/8)",
      "  ok    pull_window 30: the pull listens 30 s", "  ok    protocol 2: version 2, a TX_ACK for every downlink",
      "  ok    downlink 1: uplinks pull downlinks", "  ok    keepalive 30: each keep-alive pull listens 30 s",
      "probe: 127.0.0.1 port 65535, protocol version 2", "result: 1 failed (probe)"},
     true,
     1,
     "err: check: 1 failed (probe)",
     nullptr},
    {"AboveTheLimits",
     {{"port", "65536"},
      {"SF", "13"},
      {"coderate", "9"},
      {"pull_window", "31"},
      {"protocol", "3"},
      {"downlink", "2"},
      {"keepalive", "31"}},
     {},
     acks_in_own_version(),
     {"  FAIL  port '65536' is not a number from 1 to 65535: set lorawan.general.port",
      "  FAIL  SF '13' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '9' is not 5 to 8 (4/9): set lorawan.radio.coderate",
      "  FAIL  pull_window '31' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol '3' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink '2' is not 0 or 1: uplinks pull downlinks instead: set lorawan.general.downlink",
      "  FAIL  keepalive '31' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "result: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)"},
     false,
     1,
     "err: check: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)",
     nullptr},
    // The run takes these as 7 seconds and version 2 (and so the probe).
    {"LeadingZeros",
     {{"port", "000{port}"},
      {"SF", "007"},
      {"coderate", "05"},
      {"pull_window", "0007"},
      {"protocol", "0002"},
      {"downlink", "00"},
      {"keepalive", "0010"}},
     {},
     acks_in_own_version(),
     {"  pull_window   0007", "  protocol      0002", "  ok    port {port}", "  ok    SF 007",
      "  ok    coderate 05 (4/05)", "  ok    pull_window 0007: the pull listens 7 s",
      "  ok    protocol 0002: version 2, a TX_ACK for every downlink",
      "  ok    downlink 00: uplink only: no PULL_DATA after uplinks",
      "  ok    keepalive 0010: each keep-alive pull listens 10 s", "probe: 127.0.0.1 port {port}, protocol version 2",
      "  ok    PUSH_ACK in {n} ms", "  ok    PULL_ACK in {n} ms", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     [](const run_result &r) { EXPECT_EQ(kinds(r), PROBE_V2); }},
    {"AsLongAsASlotHolds",
     {{"SF", slot_full_of("7")},
      {"coderate", slot_full_of("5")},
      {"pull_window", slot_full_of("7")},
      {"protocol", slot_full_of("2")},
      {"downlink", slot_full_of("0")},
      {"keepalive", slot_full_of("10")}},
     {},
     acks_in_own_version(),
     {"  ok    SF " + slot_full_of("7"), "  ok    coderate " + slot_full_of("5") + " (4/" + slot_full_of("5") + ")",
      "  ok    pull_window " + slot_full_of("7") + ": the pull listens 7 s",
      "  ok    protocol " + slot_full_of("2") + ": version 2, a TX_ACK for every downlink",
      "  ok    downlink " + slot_full_of("0") + ": uplink only: no PULL_DATA after uplinks",
      "  ok    keepalive " + slot_full_of("10") + ": each keep-alive pull listens 10 s",
      "probe: 127.0.0.1 port {port}, protocol version 2", "result: every check passed"},
     true,
     0,
     "notice: check: every check passed",
     nullptr},
    // What a reader that skips blanks or takes a sign would accept.
    {"Signs",
     {{"port", "+{port}"},
      {"SF", "+7"},
      {"coderate", "+5"},
      {"pull_window", "+7"},
      {"protocol", "+2"},
      {"downlink", "-1"},
      {"keepalive", "+10"}},
     {},
     acks_in_own_version(),
     {"  FAIL  port '{port}' is not a number from 1 to 65535: set lorawan.general.port",
      "  FAIL  SF '+7' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '+5' is not 5 to 8 (4/+5): set lorawan.radio.coderate",
      "  FAIL  pull_window '+7' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol '+2' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink '-1' is not 0 or 1: uplinks pull downlinks instead: set lorawan.general.downlink",
      "  FAIL  keepalive '+10' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "result: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)"},
     false,
     1,
     "err: check: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)",
     nullptr},
    {"Blanks",
     {{"port", " {port}"},
      {"SF", "7 "},
      {"coderate", " 5"},
      {"pull_window", "7 "},
      {"protocol", " 2"},
      {"downlink", "0 "},
      {"keepalive", " 10"}},
     {},
     acks_in_own_version(),
     {"  FAIL  port '{port}' is not a number from 1 to 65535: set lorawan.general.port",
      "  FAIL  SF '7 ' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate ' 5' is not 5 to 8 (4/ 5): set lorawan.radio.coderate",
      "  FAIL  pull_window '7 ' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol ' 2' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink '0 ' is not 0 or 1: uplinks pull downlinks instead: set lorawan.general.downlink",
      "  FAIL  keepalive ' 10' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "result: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)"},
     false,
     1,
     "err: check: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)",
     nullptr},
    // A port that is no number is a service name, for the resolver.
    {"OtherCharacters",
     {{"SF", "7.0"},
      {"coderate", "4/5"},
      {"pull_window", "7s"},
      {"protocol", "v2"},
      {"downlink", "no"},
      {"keepalive", "10s"}},
     {},
     acks_in_own_version(),
     {"  FAIL  SF '7.0' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '4/5' is not 5 to 8 (4/4/5): set lorawan.radio.coderate",
      "  FAIL  pull_window '7s' is not 1 to 30: the pull listens 5 s instead: set lorawan.general.pull_window",
      "  FAIL  protocol 'v2' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink 'no' is not 0 or 1: uplinks pull downlinks instead: set lorawan.general.downlink",
      "  FAIL  keepalive '10s' is not 5 to 30, or 0: no keep-alive pulls instead: set lorawan.general.keepalive",
      "probe: 127.0.0.1 port {port}, protocol version 1",
      "result: 6 failed (SF, coderate, pull_window, protocol, downlink, keepalive)"},
     true,
     1,
     "err: check: 6 failed (SF, coderate, pull_window, protocol, downlink, keepalive)",
     nullptr},
    // 2^64 more than 1700, 7, 5, 7, 2, 1 and 10: a number that wraps reads as those.
    {"BeyondIntegerRange",
     {{"port", "18446744073709553316"},
      {"SF", "18446744073709551623"},
      {"coderate", "18446744073709551621"},
      {"pull_window", "18446744073709551623"},
      {"protocol", "18446744073709551618"},
      {"downlink", "18446744073709551617"},
      {"keepalive", "18446744073709551626"}},
     {},
     acks_in_own_version(),
     {"  FAIL  port '18446744073709553316' is not a number from 1 to 65535: set lorawan.general.port",
      "  FAIL  SF '18446744073709551623' is not 7 to 12: set lorawan.radio.SF",
      "  FAIL  coderate '18446744073709551621' is not 5 to 8 (4/18446744073709551621): set lorawan.radio.coderate",
      "  FAIL  pull_window '18446744073709551623' is not 1 to 30: the pull listens 5 s instead: set "
      "lorawan.general.pull_window",
      "  FAIL  protocol '18446744073709551618' is not 1 or 2: version 1 instead: set lorawan.general.protocol",
      "  FAIL  downlink '18446744073709551617' is not 0 or 1: uplinks pull downlinks instead: set "
      "lorawan.general.downlink",
      "  FAIL  keepalive '18446744073709551626' is not 5 to 30, or 0: no keep-alive pulls instead: set "
      "lorawan.general.keepalive",
      "result: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)"},
     false,
     1,
     "err: check: 7 failed (port, SF, coderate, pull_window, protocol, downlink, keepalive)",
     nullptr},
};

// The transmit options at, beyond and around their limits: a frequency in
// MHz or kHz instead of Hz is refused, and so is one that would wrap.
const check_case TX_OPTION_VALUE_CASES[] = {
    {"AtTheLowLimits",
     {{"tx_freq_min", "100000000"},
      {"tx_freq_max", "100000000"},
      {"tx_power_max", "0"},
      {"antenna_gain", "0"},
      {"dwell_time", "0"}},
     {},
     acks_in_own_version(),
     {"  ok    tx_freq_min 100000000: no transmission below it",
      "  ok    tx_freq_max 100000000: no transmission above it", "  ok    tx_power_max 0: lowers the EIRP caps to it",
      "  ok    antenna_gain 0: 0 dBi taken off the EIRP", "  ok    dwell_time 0: no limit",
      "result: 1 failed (transmit)"},
     true,
     1,
     "err: check: 1 failed (transmit)",
     nullptr},
    {"AtTheHighLimits",
     {{"tx_freq_min", "1100000000"},
      {"tx_freq_max", "1100000000"},
      {"tx_power_max", "36"},
      {"antenna_gain", "20"},
      {"dwell_time", "60000"}},
     {},
     acks_in_own_version(),
     {"  ok    tx_freq_min 1100000000: no transmission below it",
      "  ok    tx_freq_max 1100000000: no transmission above it", "  ok    tx_power_max 36: lowers the EIRP caps to it",
      "  ok    antenna_gain 20: 20 dBi taken off the EIRP", "  ok    dwell_time 60000: no longer transmission",
      "result: 1 failed (transmit)"},
     true,
     1,
     "err: check: 1 failed (transmit)",
     nullptr},
    {"BeyondTheLimits",
     {{"tx_freq_min", "868"},
      {"tx_freq_max", "1100000001"},
      {"tx_power_max", "37"},
      {"antenna_gain", "21"},
      {"dwell_time", "60001"}},
     {},
     acks_in_own_version(),
     {"  FAIL  tx_freq_min '868' is not 100000000 to 1100000000: no lower limit of its own instead: set "
      "lorawan.radio.tx_freq_min",
      "  FAIL  tx_freq_max '1100000001' is not 100000000 to 1100000000: no upper limit of its own instead: set "
      "lorawan.radio.tx_freq_max",
      "  FAIL  tx_power_max '37' is not 0 to 36: the region's caps alone instead: set lorawan.radio.tx_power_max",
      "  FAIL  antenna_gain '21' is not 0 to 20: 0 dBi taken off the EIRP instead: set "
      "lorawan.radio.antenna_gain",
      "  FAIL  dwell_time '60001' is not 0 to 60000: no limit instead: set lorawan.radio.dwell_time",
      "transmit: region EU868 from rx_frequency, antenna gain 0 dBi",
      "  K  863000000-865000000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 0.1 %",
      "result: 5 failed (tx_freq_min, tx_freq_max, tx_power_max, antenna_gain, dwell_time)"},
     true,
     1,
     "err: check: 5 failed (tx_freq_min, tx_freq_max, tx_power_max, antenna_gain, dwell_time)",
     // The run's notice of each, as every run logs it.
     [](const run_result &r) {
         std::vector<std::string> log = log_lines(r);
         for (const char *notice : {": option tx_freq_min='868' is not 100000000 to 1100000000 Hz: no lower limit",
                                    ": option tx_freq_max='1100000001' is not 100000000 to 1100000000 Hz: no upper "
                                    "limit",
                                    ": option tx_power_max='37' is not 0 to 36 dBm: the region's caps alone",
                                    ": option antenna_gain='21' is not 0 to 20 dBi: using 0",
                                    ": option dwell_time='60001' is not 0 to 60000 ms: no limit"})
             EXPECT_EQ(
                 std::count_if(log.begin(), log.end(),
                               [&](const std::string &l) { return l.starts_with("notice: ") && l.ends_with(notice); }),
                 1)
                 << notice << " in:\n"
                 << r.log_text();
     }},
    // 2^32 and 2^64 more than 868100000 and 869650000, beyond the int a
    // limit near 2^31 leaves little room above; leading zeros are fine.
    {"WrappingAndLeadingZeros",
     {{"tx_freq_min", "5163067296"},
      {"tx_freq_max", "18446744074579201616"},
      {"tx_power_max", "0027"},
      {"antenna_gain", "-1"},
      {"dwell_time", "4.5"}},
     {},
     acks_in_own_version(),
     {"  FAIL  tx_freq_min '5163067296' is not 100000000 to 1100000000: no lower limit of its own instead: set "
      "lorawan.radio.tx_freq_min",
      "  FAIL  tx_freq_max '18446744074579201616' is not 100000000 to 1100000000: no upper limit of its own "
      "instead: set lorawan.radio.tx_freq_max",
      "  ok    tx_power_max 0027: lowers the EIRP caps to it",
      "  FAIL  antenna_gain '-1' is not 0 to 20: 0 dBi taken off the EIRP instead: set "
      "lorawan.radio.antenna_gain",
      "  FAIL  dwell_time '4.5' is not 0 to 60000: no limit instead: set lorawan.radio.dwell_time",
      "  K  863000000-865000000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 0.1 %",
      "  P  869400000-869650000 Hz, 125/250 kHz, EIRP 27 dBm (radio 27 dBm), duty cycle 10.0 %",
      "result: 4 failed (tx_freq_min, tx_freq_max, antenna_gain, dwell_time)"},
     true,
     1,
     "err: check: 4 failed (tx_freq_min, tx_freq_max, antenna_gain, dwell_time)",
     nullptr},
};

// Every case runs through the single TEST_P below. The fixture adds no state of its own.
class CheckSituations : public ::testing::TestWithParam<check_case> {};

// A PULL_RESP that comes during the probe, in each protocol version.
struct probe_downlink_case {
    // The row's name, used in the name of the instantiated test.
    const char *name;
    // The protocol option's value, given as text because it goes into config_overrides.
    const char *protocol;
};

// One row for each protocol version.
const probe_downlink_case PROBE_DOWNLINK_CASES[] = {{"Version1", "1"}, {"Version2", "2"}};

class PullRespDuringTheProbe : public ::testing::TestWithParam<probe_downlink_case> {};

// The overrides with "{port}" in a value replaced by the stub's port.
config_overrides with_stub_port(config_overrides overrides, const server_stub &stub)
{
    // `overrides` is a copy, so the caller's vector is left unchanged. Only the first "{port}" in
    // each value is replaced and nullopt values are skipped. For a stub on 40000, "000{port}"
    // becomes "00040000".
    for (auto &[name, value] : overrides)
        if (value)
            if (std::size_t at = value->find("{port}"); at != std::string::npos)
                value->replace(at, 6, std::to_string(stub.port()));
    // The copy, with placeholders filled in, is returned.
    return overrides;
}

run_result check_run(server_stub &stub, const config_overrides &overrides, run_options opt = {})
{
    // Every run here is the check subcommand, whatever the case's options held.
    opt.args = {"check"};
    // The configuration is built against the stub's port, with any overrides applied after
    // "{port}" has been substituted.
    opt.config = lorawan_config(stub.port(), with_stub_port(overrides, stub));
    // The stub is served while the child runs, and its datagrams of this run land in the result.
    return run_program(opt, &stub);
}

// The port the configuration names.
std::string port_of(const config_overrides &overrides, const server_stub &stub)
{
    // The first "port" override that has a value, after substitution. The Signs case yields
    // "+40000" for a stub on 40000, and the BeyondIntegerRange case yields its long literal.
    for (const auto &[name, value] : with_stub_port(overrides, stub))
        if (name == "port" && value)
            return *value;
    // With no port override, or one left unset, the configuration names the stub's own port.
    return std::to_string(stub.port());
}

} // namespace

// Everything right: every option in effect, every verdict, the probe.
TEST(Check, EverythingRightPrintsEachSettingVerdictAndTheProbe)
{
    // A fresh stub per test, so its datagrams belong to this run alone.
    server_stub stub;
    // Without a working stub there is nothing to probe, so the test stops here.
    ASSERT_TRUE(stub.ok());
    stub.set_script(acks_in_own_version());
    run_result r = check_run(stub, {});
    // The output and the log are attached so a failure shows what check said.
    EXPECT_EQ(r.exit_status, 0) << r.out << r.log_text();
    // Nothing at all on standard error, which also rules out a sanitizer or valgrind report.
    EXPECT_EQ(r.err, "");
    // The full output, line by line. A line added, removed or moved anywhere makes the test fail.
    const std::vector<std::string> want = {
        "tarnwick check",
        "settings: /etc/config/lorawan, read with the {backend} UCI backend",
        "  server        127.0.0.1",
        "  port          {port}",
        "  gateway_id    a840411d2c3b4e5f",
        "  mail          gateway@example.net",
        "  lati          52.1",
        "  long          114.057865",
        "  pfwd_debug    1",
        "  SF            7",
        "  coderate      5",
        "  BW            125",
        "  rx_frequency  868100000",
        "  pull_window   5 (default)",
        "  protocol      1 (default)",
        "  downlink      1 (default)",
        "  keepalive     (not set)",
        "  region        (not set)",
        "  tx_freq_min   (not set)",
        "  tx_freq_max   (not set)",
        "  tx_power_max  (not set)",
        "  antenna_gain  0 (default)",
        "  dwell_time    (not set)",
        "  stat_interval (not set: no status records between frames)",
        "verdicts:",
        "  ok    gateway_id a840411d2c3b4e5f",
        "  ok    server 127.0.0.1 resolves to 127.0.0.1",
        "  ok    port {port}",
        "  ok    SF 7",
        "  ok    coderate 5 (4/5)",
        "  ok    rx_frequency 868100000 Hz: EU868 channel 0 (868.100000 MHz)",
        "  ok    pull_window not set: the pull listens 5 s",
        "  ok    protocol not set: version 1",
        "  ok    downlink not set: uplinks pull downlinks",
        "  ok    keepalive not set: no keep-alive pulls",
        "  ok    stat_interval not set: no status records: servers show the gateway offline",
        "  ok    /var/iot: a writable directory",
        "  ok    region EU868 from rx_frequency",
        "  ok    tx_freq_min not set: no lower limit of its own",
        "  ok    tx_freq_max not set: no upper limit of its own",
        "  ok    tx_power_max not set: the region's caps alone",
        "  ok    antenna_gain not set: 0 dBi taken off the EIRP",
        "  ok    dwell_time not set: no limit",
        "keep-alive: none",
        KEEPALIVE_NOTE,
        INIT_SCRIPT_NOTE,
        PROTOCOL_NOTE,
        PULL_WINDOW_NOTE,
        "transmit: region EU868 from rx_frequency, antenna gain 0 dBi",
        "  K  863000000-865000000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 0.1 %",
        "  L  865000001-868000000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 1.0 %",
        "  M  868000001-868600000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 1.0 %",
        "  N  868700000-869200000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 0.1 %",
        "  P  869400000-869650000 Hz, 125/250 kHz, EIRP 29 dBm (radio 29 dBm), duty cycle 10.0 %",
        "  R  869700000-870000000 Hz, 125/250 kHz, EIRP 16 dBm (radio 16 dBm), duty cycle 1.0 %",
        "probe: 127.0.0.1 port {port}, protocol version 1",
        "  ok    PUSH_ACK in {n} ms",
        "  ok    PULL_ACK in {n} ms",
        ACKS_NOTE,
        "result: every check passed",
    };
    // Each line compared below is one line of check's output.
    std::vector<std::string> out = split_lines(r.out);
    // Checked before the loop so that out[i] stays within range.
    ASSERT_EQ(out.size(), want.size()) << r.out;
    // No port override here, so {port} is the stub's own port.
    const std::string port = std::to_string(stub.port());
    // Each line must match its pattern in full, at the same index.
    for (std::size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(std::regex_match(out[i], line_pattern(want[i], port))) << out[i] << "\nwanted: " << want[i];
    // Exactly one summary, at notice priority.
    EXPECT_EQ(summaries(r), std::vector<std::string>{"notice: check: every check passed"}) << r.log_text();
    // A transmit option that is not set logs nothing.
    for (const std::string &l : log_lines(r))
        for (const char *name : {"region", "tx_freq_min", "tx_freq_max", "tx_power_max", "antenna_gain", "dwell_time"})
            EXPECT_EQ(l.find(name), std::string::npos) << l;

    // One stat record and one PULL_DATA, both with the gateway's EUI.
    ASSERT_EQ(kinds(r), PROBE_V1);
    // Both datagrams carry the gateway EUI.
    for (const stub_datagram &d : r.datagrams)
        EXPECT_EQ(parse_gateway_datagram(d.data).gateway_eui, GATEWAY_EUI);
    // The first datagram is the stat record, so its JSON begins with a stat object holding a time.
    EXPECT_TRUE(parse_gateway_datagram(r.datagrams[0].data).json.starts_with(R"({"stat":{"time":")"))
        << to_text(r.datagrams[0].data);
    // 12 bytes: the version, two token bytes, the identifier and the 8-byte gateway EUI, with no
    // JSON after them.
    EXPECT_EQ(r.datagrams[1].data.size(), 12u);
}

// Runs one case of the tables below.
TEST_P(CheckSituations, VerdictsExitStatusAndSummary)
{
    // The row this instance was made for.
    const check_case &c = GetParam();
    // A fresh stub per row.
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    // Without a script the stub stays silent, which is the case for the silent-server and
    // refused-port rows.
    if (c.server)
        stub.set_script(c.server);
    // The row's own options pass through; only args and config are replaced.
    run_result r = check_run(stub, c.overrides, c.opt);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.log_text();
    std::vector<std::string> out = split_lines(r.out);
    // Asserted so that front() and back() below are never called on an empty vector.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "tarnwick check");
    // The port the configuration names, which may differ from the stub's own port.
    const std::string port = port_of(c.overrides, stub);
    expect_in_order(out, c.lines, port, r.out);
    // expect_in_order only shows the last pattern matches some line. This pins it to the final
    // line.
    EXPECT_TRUE(std::regex_match(out.back(), line_pattern(c.lines.back(), port))) << r.out;
    // The probe header appears once or not at all: there is never a second one, even when a second
    // version is tried.
    auto probe_lines =
        std::count_if(out.begin(), out.end(), [](const std::string &l) { return l.starts_with("probe: "); });
    EXPECT_EQ(probe_lines, c.probes ? 1 : 0) << r.out;
    // When check does not probe, the stub must not have seen a single datagram.
    if (!c.probes) {
        EXPECT_TRUE(r.datagrams.empty());
    }
    // Exactly one summary line, equal to the row's.
    EXPECT_EQ(summaries(r), std::vector<std::string>{c.summary}) << r.log_text();
    // Row-specific expectations, when the row has any.
    if (c.check)
        c.check(r);
}

// Three instantiations with different prefixes. Rows of the same name in different tables, such as
// AtTheLowLimits, therefore get different test names.
INSTANTIATE_TEST_SUITE_P(, CheckSituations, ::testing::ValuesIn(CHECK_CASES), row_name());
INSTANTIATE_TEST_SUITE_P(OptionValues, CheckSituations, ::testing::ValuesIn(OPTION_VALUE_CASES), row_name());
INSTANTIATE_TEST_SUITE_P(TxOptionValues, CheckSituations, ::testing::ValuesIn(TX_OPTION_VALUE_CASES), row_name());

// Handed over exactly as a pull hands it over: dltx (no delay_us: no uplink
// gives the moment a reference), then dldata, and in version 2 a TX_ACK from
// the pull's socket.
TEST_P(PullRespDuringTheProbe, IsHandedOver)
{
    // The row for this instance.
    const probe_downlink_case &c = GetParam();
    server_stub stub;
    // The test stops if the stub could not be set up.
    ASSERT_TRUE(stub.ok());
    // Each PULL_DATA gets its ack and then the queued downlink.
    stub.set_script(acks_then_downlink());
    // dldata is filled beforehand so its replacement by the new frame can be seen.
    run_result r = check_run(stub, {{"protocol", c.protocol}}, {.dldata = PREVIOUS_DOWNLINK});
    // A downlink during the probe does not change the result.
    EXPECT_EQ(r.exit_status, 0) << r.out << r.log_text();
    EXPECT_TRUE(r.out.ends_with("result: every check passed\n")) << r.out;
    // dldata now holds the frame's decoded bytes.
    EXPECT_EQ(r.read_file("var/iot/dldata"), to_text(DOWNLINK_FRAME));
    // The fields that dltx must show for QUEUED_DOWNLINK.
    dltx_fields f;
    // 869.5250244140625 MHz is 869525024.4140625 Hz, and the expected value keeps its whole part,
    // 869525024.
    f.freq = 869525024;
    f.datr = "SF9BW125";
    f.sf = 9;
    f.bw = 125;
    f.powe = 27;
    // ipol true appears as 1.
    f.ipol = 1;
    // The server's moment from the txpk, 2e9, as given.
    f.tmst = 2000000000u;
    EXPECT_EQ(r.read_file("var/iot/dltx"), dltx_text(DOWNLINK_FRAME_BASE64, DOWNLINK_FRAME.size(), f));
    // The row's protocol is "1" or "2", so its first character decides.
    const bool version2 = c.protocol[0] == '2';
    // PUSH_DATA and PULL_DATA, plus in version 2 the TX_ACK. Asserted so that index 2 below is
    // only read when it exists.
    ASSERT_EQ(r.datagrams.size(), version2 ? 3u : 2u) << r.out;
    if (version2) {
        const stub_datagram &tx_ack = r.datagrams[2];
        // The TX_ACK carries the PULL_RESP's token, derived here from the PULL_DATA, along with
        // the gateway EUI and no error.
        EXPECT_EQ(to_hex(tx_ack.data), to_hex(expected_tx_ack(resp_token(r.datagrams[1]), GATEWAY_EUI, "NONE")))
            << to_text(tx_ack.data);
        // Same source port as the PULL_DATA, which shows the TX_ACK left from the pull's socket.
        EXPECT_EQ(ntohs(tx_ack.from.sin_port), ntohs(r.datagrams[1].from.sin_port));
    }
}

// The two protocol versions.
INSTANTIATE_TEST_SUITE_P(, PullRespDuringTheProbe, ::testing::ValuesIn(PROBE_DOWNLINK_CASES), row_name());

// A downlink whose data holds a character outside base64, queued for the
// gateway: the probe answers it as a pull does (TX_FREQ, nothing handed
// over), and the operator still gets the check's result and its summary
// line.
TEST(Check, AMalformedDownlinkDuringTheProbeStillEndsWithAResult)
{
    // A fresh stub for this run only.
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    // A '$' inside the data, which is not a base64 character.
    stub.set_script(acks_then_downlink(R"({"txpk":{"imme":true,"size":5,"data":"aGV$bG8="}})"));
    // Protocol 2, so the refusal comes back as a TX_ACK, and dldata is filled in advance to show
    // that it is left alone.
    run_result r = check_run(stub, {{"protocol", "2"}}, {.dldata = PREVIOUS_DOWNLINK});
    // Asserted so that the TX_ACK at index 2 exists.
    ASSERT_EQ(r.datagrams.size(), 3u) << r.out;
    // The refusal carries the PULL_RESP's token and the error TX_FREQ.
    EXPECT_EQ(to_hex(r.datagrams[2].data), to_hex(expected_tx_ack(resp_token(r.datagrams[1]), GATEWAY_EUI, "TX_FREQ")));
    // dldata keeps its earlier contents.
    EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS_DOWNLINK);
    // No dltx file is written.
    EXPECT_FALSE(r.file_exists("var/iot/dltx"));
    std::vector<std::string> out = split_lines(r.out);
    ASSERT_FALSE(out.empty());
    // check still ends with its result line, after the refused downlink.
    EXPECT_TRUE(out.back().starts_with("result: ")) << r.out;
    // Exactly one summary line, whatever its verdict.
    EXPECT_EQ(summaries(r).size(), 1u) << r.log_text();
}
