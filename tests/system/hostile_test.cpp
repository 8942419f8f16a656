// SPDX-License-Identifier: ISC
// tarnwick run as root among hostile neighbours: a radio side (the user who
// may write in /var/iot) that plants links and kills runs, another process
// that sits on the configuration file's lock, settings that try to break
// out of the records, a server that floods standard output or sends
// downlinks no radio can send, a caller that closed its descriptors or
// stopped reading. And the rule that holds through all of it: every run
// that fails writes exactly one error line, whatever pfwd_debug says.

#include "tests/fixtures/lorawan_frames.h"
#include "tests/support/gateway_values.h"
#include "tests/support/json_check.h"
#include "tests/support/run_timing.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string &UPLINK = UPLINK_PAYLOAD; // first byte 0x40: a pull follows
const std::string &PREVIOUS = PREVIOUS_DOWNLINK;
const std::string PREVIOUS_DLTX = "data=cHJldmlvdXM=\nsize=8\n";

// A server name of 64 characters, and the 63 characters a cut would leave:
// the run's private /etc/hosts resolves both to the stub's address, so a run
// that cut the name would reach a server.
const std::string SERVER_64 = std::string(51, 'n') + ".example.test";
const std::string SERVER_63 = SERVER_64.substr(0, 63);

// Name lookups from the run's own /etc/hosts alone: no resolver traffic
// leaves the run.
void private_resolver(const std::string &dir)
{
    resolve_names_locally(dir, {SERVER_64, SERVER_63});
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool root()
{
    return geteuid() == 0;
}

// The radio side's user owns /var/iot and what it plants there: a run as
// root must not trust it.
void give_to_the_radio_side(const std::string &dir, const std::string &relative)
{
    if (!root())
        return; // without root, the test's user plays both parts
    ASSERT_EQ(lchown((dir + "/" + relative).c_str(), NOBODY.first, NOBODY.second), 0) << relative;
}

// A file only root may read, outside /var/iot, and a link to it planted as
// /var/iot/data.
const std::string ROOT_SECRET = "root's own secret";

void plant_link_to_root_only_file(const std::string &dir)
{
    write_text(dir + "/secret", ROOT_SECRET, 0600);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/var/iot/data").c_str()), 0);
    give_to_the_radio_side(dir, "var/iot");
    give_to_the_radio_side(dir, "var/iot/data");
}

// A link to a file that does not exist yet: following it with O_CREAT would
// create that file, anywhere the link points.
void plant_dangling_link(const std::string &dir)
{
    ASSERT_EQ(symlink((dir + "/made-by-the-run").c_str(), (dir + "/var/iot/data").c_str()), 0);
    give_to_the_radio_side(dir, "var/iot");
    give_to_the_radio_side(dir, "var/iot/data");
}

// Locks the test process holds on a run's configuration file, as another
// process (a `uci commit` that hangs, say) would: taken before the run
// starts, released after it (by the fixture at the latest).
std::vector<int> held_locks;

void hold_config_lock(const std::string &dir)
{
    int fd = open((dir + "/etc/config/lorawan").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    held_locks.push_back(fd);
}

void release_config_locks()
{
    for (int fd : held_locks)
        close(fd);
    held_locks.clear();
}

// The run's log lines ("priority: message"), each without a trailing line
// break: musl's syslog adds one where the text has none, glibc passes on
// the listening line's own, so only the text is compared.
std::vector<std::string> lines_of(const run_result &r)
{
    std::vector<std::string> lines = log_lines(r);
    for (std::string &l : lines)
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
    return lines;
}

std::vector<std::string> error_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> errors;
    for (const std::string &l : lines)
        if (l.starts_with("err: "))
            errors.push_back(l);
    return errors;
}

const std::string LISTENING = "notice: Listening at SF7BW125 on 868.100000 Mhz.";

// `text` as a pattern that matches only itself.
std::string exact(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A reply to the PULL_DATA: bytes, sent this long after it arrived.
struct scripted_reply {
    wire_bytes bytes;
    std::chrono::milliseconds delay{0};
};
using reply_script = std::function<std::vector<scripted_reply>(wire_token)>;

// Acknowledges every PUSH_DATA and PULL_DATA in the version it came in, and
// answers the PULL_DATA with what `replies` makes of its token.
server_stub::script answer_pull(reply_script replies)
{
    return [replies = std::move(replies)](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4)
            return;
        if (d.data[3] == ID_PUSH_DATA)
            s.reply(d, make_ack(d.data[0], d.data[1], d.data[2], ID_PUSH_ACK));
        if (d.data[3] != ID_PULL_DATA)
            return;
        s.reply(d, make_ack(d.data[0], d.data[1], d.data[2], ID_PULL_ACK));
        if (replies)
            for (const scripted_reply &r : replies(token_of(d)))
                s.reply(d, r.bytes, r.delay);
    };
}

reply_script one_downlink(const std::string &payload)
{
    return [payload](wire_token) {
        return std::vector<scripted_reply>{{make_pull_resp(downlink_json(to_bytes(payload))), 20ms}};
    };
}

// The runs of these tests, for a plain fixture or a table's: the installed
// argv[0], the usual configuration with `overrides`, a private resolver.
template <class Base> class with_hostile_runs : public Base {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stub.ok());
        stub.set_script(ack_everything());
    }

    void TearDown() override { release_config_locks(); }

    run_options options(run_options opt, const config_overrides &overrides = {})
    {
        opt.argv0 = INSTALLED_TARNWICK;
        if (!opt.config && !opt.config_is_directory)
            opt.config = lorawan_config(stub.port(), overrides);
        opt.prepare = [own = opt.prepare](const std::string &dir) {
            private_resolver(dir);
            if (own)
                own(dir);
        };
        return opt;
    }

    run_result run(run_options opt, const config_overrides &overrides = {})
    {
        run_result r = run_program(options(std::move(opt), overrides), &stub);
        release_config_locks();
        return r;
    }

    // An uplink that starts a pull, /var/iot/dldata and dltx holding the
    // previous downlink's files.
    run_result pull(const reply_script &replies, run_options opt = {}, const config_overrides &overrides = {})
    {
        stub.set_script(answer_pull(replies));
        if (opt.args.empty())
            opt.args = {"rxpk", "-57", std::to_string(UPLINK.size())};
        opt.data = UPLINK;
        opt.dldata = PREVIOUS;
        opt.prepare = [own = opt.prepare](const std::string &dir) {
            write_text(dir + "/var/iot/dltx", PREVIOUS_DLTX);
            if (own)
                own(dir);
        };
        return run(std::move(opt), overrides);
    }

    server_stub stub;
};

using Hostile = with_hostile_runs<::testing::Test>;

// ---------------------------------------------------------------------------
// Every way a run fails. Each row runs twice, with pfwd_debug 0 and 1: the
// run ends with status 1 and exactly one error line, `line` (a pattern),
// or `gated_line` with pfwd_debug 1 where a debug line says it. With
// pfwd_debug 0 that line is the only one besides the listening line.
const std::vector<std::string> STAT = {"stat"};
const std::vector<std::string> RXPK = {"rxpk", "-57", "22"};

struct fatal_case {
    const char *name = nullptr;
    std::vector<std::string> args = STAT;
    config_overrides overrides{};
    run_options opt{};
    server_stub::script script{}; // null: acknowledge everything
    bool needs_root = false;
    std::string line{};
    std::optional<std::string> gated_line{};
    std::size_t datagrams = 0; // what reached the server before the end
    std::function<void(const run_result &)> check{};
};

std::string unsafe_line(const char *option)
{
    return exact(std::string("err: option ") + option +
                 " holds a character that would break the record (a quote, backslash, control character or "
                 "byte that is no UTF-8): set lorawan.radio." +
                 option);
}

std::string port_line(const char *port)
{
    return exact(std::string("err: option port '") + port +
                 "' is not a number from 1 to 65535: set lorawan.general.port");
}

// The first words scripts grep for, then the file and why (the C library's
// words: only their presence is pinned).
const std::string CANNOT_READ_DATA = exact("err: can't read data file! /var/iot/data: ") + ".+";
const std::string CANNOT_OPEN_DATA = exact("err: can't open data file! /var/iot/data: ") + ".+";

// A run that fails on its payload file has nothing else to say, pfwd_debug 1
// too: the listening line and the error line are all it writes.
void nothing_but_the_error_line(const run_result &r)
{
    std::vector<std::string> lines = lines_of(r);
    ASSERT_EQ(lines.size(), 2u) << r.log_text();
    EXPECT_EQ(lines[0], LISTENING);
}

const fatal_case FATAL_CASES[] = {
    // Radio texts that would break the rxpk record or add fields to it.
    {.name = "SpreadingFactorThatAddsFields", .overrides = {{"SF", R"(7","freq":1,"x":")"}}, .line = unsafe_line("SF")},
    {.name = "SpreadingFactorWithABackslash", .overrides = {{"SF", "7\\"}}, .line = unsafe_line("SF")},
    {.name = "SpreadingFactorWithATab", .overrides = {{"SF", "7\t"}}, .line = unsafe_line("SF")},
    {.name = "SpreadingFactorWithAnEscapeSequence", .overrides = {{"SF", "\x1b[2J7"}}, .line = unsafe_line("SF")},
    // Not a quote, backslash or control character, but no valid JSON either.
    {.name = "SpreadingFactorOfInvalidUtf8", .overrides = {{"SF", "7\xff"}}, .line = unsafe_line("SF")},
    {.name = "CodingRateWithAQuote",
     .args = RXPK,
     .overrides = {{"coderate", "5\""}},
     .opt = {.data = UPLINK},
     .line = unsafe_line("coderate")},
    {.name = "CodingRateWithAControlCharacter", .overrides = {{"coderate", "5\x01"}}, .line = unsafe_line("coderate")},
    // Its 63-character cut resolves to the stub: nothing reaches it.
    {.name = "ServerOfSixtyFourCharacters",
     .overrides = {{"server", SERVER_64}},
     .line = exact("err: option server is longer than 63 characters: set lorawan.general.server")},
    {.name = "PortZero", .overrides = {{"port", "0"}}, .line = port_line("0")},
    {.name = "PortOneAboveTheRange", .overrides = {{"port", "65536"}}, .line = port_line("65536")},
    {.name = "PortFarAboveTheRange", .overrides = {{"port", "99999"}}, .line = port_line("99999")},
    {.name = "PortNegative", .overrides = {{"port", "-1"}}, .line = port_line("-1")},
    // Still for the resolver, as before: the gated line serves with pfwd_debug 1.
    {.name = "PortThatIsNoNumber",
     .overrides = {{"port", "abc"}},
     .opt = {.private_net = true},
     .line = "err: server '127\\.0\\.0\\.1' port 'abc' cannot be resolved \\(.+\\): check lorawan\\.general\\.server "
             "and lorawan\\.general\\.port",
     .gated_line = "err: failed to open socket to any of 127\\.0\\.0\\.1:abc, .+"},
    // What sits at /var/iot/data.
    {.name = "DataIsALinkToARootOnlyFile",
     .args = RXPK,
     .opt = {.prepare = plant_link_to_root_only_file},
     .line = CANNOT_READ_DATA,
     .check =
         [](const run_result &r) {
             EXPECT_EQ(read_text(r.dir + "/secret"), ROOT_SECRET);
             struct stat st;
             ASSERT_EQ(lstat((r.dir + "/var/iot/data").c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
         }},
    {.name = "DataIsADanglingLink",
     .args = RXPK,
     .opt = {.prepare = plant_dangling_link},
     .line = CANNOT_READ_DATA,
     .check =
         [](const run_result &r) {
             EXPECT_FALSE(exists(r.dir + "/made-by-the-run")) << "the run created the link's target";
         }},
    {.name = "DataIsADirectory",
     .args = RXPK,
     .opt = {.prepare = [](const std::string &dir) { ASSERT_EQ(mkdir((dir + "/var/iot/data").c_str(), 0755), 0); }},
     .line = CANNOT_OPEN_DATA,
     .check = nothing_but_the_error_line},
    // A file the run may not read ends the run before anything is sent, and
    // the file stays as it was.
    {.name = "DataUnreadableToTheRunsUser",
     .args = RXPK,
     .opt = {.data = "hello", .as_user = NOBODY, .root_owned = {{"var/iot/data", 0600}}},
     .needs_root = true,
     .line = CANNOT_OPEN_DATA,
     .check =
         [](const run_result &r) {
             nothing_but_the_error_line(r);
             EXPECT_EQ(r.read_file("var/iot/data"), "hello");
         }},
    {.name = "PayloadLongerThanAFrame",
     .args = RXPK,
     .opt = {.data = std::string(300, 'A')},
     .line = exact("err: ERROR: [up] payload too long for a LoRa frame (300 bytes read, at most 255): not sent")},
    // The server's part.
    {.name = "PullRespDataOutsideBase64",
     .args = RXPK,
     .opt = {.data = UPLINK, .dldata = PREVIOUS},
     .script = answer_pull([](wire_token) {
         return std::vector<scripted_reply>{{make_pull_resp(R"({"txpk":{"size":5,"data":"aGV$bG8="}})"), 20ms}};
     }),
     .line = exact("err: ERROR: [down] PULL_RESP data holds a character outside base64: the run ends"),
     .datagrams = 2,
     .check = [](const run_result &r) { EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS); }},
    // Only loopback in the run's network: no route to the server.
    {.name = "UplinkConnectFails",
     .overrides = {{"server", "10.9.8.7"}, {"port", "1700"}},
     .opt = {.private_net = true},
     .line = "err: ERROR: \\[up\\] connect returned .+"},
};

class FatalPath : public with_hostile_runs<::testing::TestWithParam<fatal_case>> {};

// ---------------------------------------------------------------------------
// Standard output that is closed, unread or gone while a server sends
// downlinks (each printing its "parser" lines). Every row ends with status
// 0 (never by a signal), and no text of standard output reaches the system
// log or the server.
struct output_case {
    const char *name = nullptr;
    std::vector<std::string> args{}; // empty: an uplink that pulls
    std::vector<int> closed{};       // descriptors the run starts without
    output_reader reader = output_reader::while_running;
    reply_script replies{}; // the server's answer to the pull
    std::function<void(const run_result &)> check{};
};

// What a run may print: the scraper's lines, whole.
const std::size_t STDOUT_BUDGET = 8192;

void expect_whole_parser_lines(const std::string &out)
{
    static const std::regex line("parser (size|data)(: [A-Za-z0-9+/=]*)?");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line cut short";
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string l = out.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
}

// The n-th downlink of a flood: 200 bytes, each its own.
std::string flood_downlink(int n)
{
    std::size_t tags = 2 * (std::to_string(n).size() + 2);
    return numbered_payload(n, 200 - tags);
}

const std::string LAST_WORD = "the last word";

// 400 downlinks in two seconds, about 130 KB of parser lines (a pipe holds
// 64 KiB), then one more two seconds later. The flood's sizes disagree with
// their data, so that none is handed over: the one after it must be (a pull
// hands over eight at most).
std::vector<scripted_reply> flood(wire_token)
{
    std::vector<scripted_reply> replies;
    for (int n = 0; n < 400; ++n) {
        const wire_bytes payload = to_bytes(flood_downlink(n));
        replies.push_back({make_pull_resp(downlink_json(base64_encode(payload), payload.size() + 1)),
                           std::chrono::milliseconds(20 + 5 * n)});
    }
    replies.push_back({make_pull_resp(downlink_json(to_bytes(LAST_WORD))), 4000ms});
    return replies;
}

void expect_pull_listened_its_window(const run_result &r)
{
    ASSERT_EQ(r.datagrams.size(), 2u);
    EXPECT_GE(listened(r), 5s);
    EXPECT_LT(listened(r), scaled(7s));
}

const output_case OUTPUT_CASES[] = {
    // The system-log socket would be the first free descriptor: 1. The
    // flood's lines fill more than one buffer of standard output, so some
    // go out while the run still writes its log.
    {.name = "StandardOutputClosed",
     .closed = {1},
     .replies = flood,
     .check =
         [](const run_result &r) {
             EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD);
             EXPECT_EQ(r.out, "");
         }},
    {.name = "StandardInputAndOutputClosed",
     .closed = {0, 1},
     .replies = flood,
     .check = [](const run_result &r) { EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD); }},
    // Without descriptors 0 to 2 the server's own socket could become
    // standard output, and the parser lines datagrams to it.
    {.name = "AllThreeClosed",
     .closed = {0, 1, 2},
     .replies = flood,
     .check =
         [](const run_result &r) {
             EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD);
             EXPECT_EQ(r.err, "");
         }},
    // Writes to a pipe without a reader fail; they never end the run.
    {.name = "ReaderGoneBeforeTheUsageLine",
     .args = {"rxpk", "12"},
     .reader = output_reader::gone,
     .check = [](const run_result &r) { EXPECT_TRUE(r.datagrams.empty()); }},
    {.name = "ReaderGoneBeforeTheParserLines",
     .reader = output_reader::gone,
     .replies = one_downlink("nobody reads"),
     .check = [](const run_result &r) { EXPECT_EQ(r.read_file("var/iot/dldata"), "nobody reads"); }},
    {.name = "FloodWithTheReaderGone",
     .reader = output_reader::gone,
     .replies = flood,
     .check =
         [](const run_result &r) {
             EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD);
             expect_pull_listened_its_window(r);
         }},
    // A caller that reads the output only after the run: the run must not
    // block on a full pipe, and what it printed is whole lines, at most
    // the budget, and the budget used up.
    {.name = "FloodIntoAPipeReadOnlyAfterTheRun",
     .reader = output_reader::after_exit,
     .replies = flood,
     .check =
         [](const run_result &r) {
             EXPECT_LE(r.out.size(), STDOUT_BUDGET);
             EXPECT_GT(r.out.size(), STDOUT_BUDGET - 400) << "the budget was not used";
             expect_whole_parser_lines(r.out);
             EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD) << "the flood stopped more than the output";
             expect_pull_listened_its_window(r);
         }},
    {.name = "FloodIntoAPipeReadAsItComes",
     .replies = flood,
     .check =
         [](const run_result &r) {
             EXPECT_LE(r.out.size(), STDOUT_BUDGET);
             expect_whole_parser_lines(r.out);
             EXPECT_EQ(r.read_file("var/iot/dldata"), LAST_WORD);
         }},
};

class StandardOutput : public with_hostile_runs<::testing::TestWithParam<output_case>> {};

// ---------------------------------------------------------------------------
// Settings that try to break out of the records. Each row is one run,
// acknowledged: one datagram whose record is valid JSON and holds `fragment`.
struct record_case {
    const char *name;
    std::vector<std::string> args;
    config_overrides overrides;
    std::string fragment;
};

const std::vector<std::string> NO_PULL = {"rxpk", "-57", "1"}; // with a payload of 0x41

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

const record_case RECORD_CASES[] = {
    {"MailQuoteAndBackslash", STAT, {{"mail", R"(a"b\c)"}}, R"("mail":"a\"b\\c")"},
    {"MailThatAddsFields", STAT, {{"mail", R"(x","lati":99,"y":")"}}, R"("mail":"x\",\"lati\":99,\"y\":\"")"},
    {"MailControlCharacters",
     STAT,
     {{"mail", "a\tb\x01"
               "c\x1f"
               "d\x1b[2J"}},
     R"("mail":"a\tb\u0001c\u001fd\u001b[2J")"},
    {"MailLineBreaks", STAT, {{"mail", "a\nb\rc"}}, R"("mail":"a\nb\rc")"},
    // DEL is no control character to JSON.
    {"MailDeleteKept",
     STAT,
     {{"mail", "a\x7f"
               "b"}},
     "\"mail\":\"a\x7f"
     "b\""},
    {"MailValidUtf8Kept",
     STAT,
     {{"mail", "Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x98\x80"}},
     "\"mail\":\"Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
    {"MailBytesThatAreNoUtf8",
     STAT,
     {{"mail", "\xff\xfe"
               "a\x80"}},
     R"("mail":"\u00ff\u00fea\u0080")"},
    {"MailLoneLeadByte", STAT, {{"mail", "a\xc3"}}, R"("mail":"a\u00c3")"},
    {"MailOverlongSlash", STAT, {{"mail", "\xc0\xaf"}}, R"("mail":"\u00c0\u00af")"},
    {"MailSurrogate", STAT, {{"mail", "\xed\xa0\x80"}}, R"("mail":"\u00ed\u00a0\u0080")"},
    {"MailAboveUnicode", STAT, {{"mail", "\xf4\x90\x80\x80"}}, R"("mail":"\u00f4\u0090\u0080\u0080")"},
    {"MailSequenceCutShort",
     STAT,
     {{"mail", "\xe2\x9c"
               "x"}},
     R"("mail":"\u00e2\u009cx")"},
    // The cut to 63 characters splits the last character: its lead byte
    // alone is no UTF-8.
    {"MailCutInsideACharacter",
     STAT,
     {{"mail", std::string(62, 'm') + "\xc3\xa9"}},
     "\"mail\":\"" + std::string(62, 'm') + R"(\u00c3")"},
    // The longest escapes: every one of 63 bytes written as two or six.
    {"MailOfSixtyThreeQuotes", STAT, {{"mail", std::string(63, '"')}}, "\"mail\":\"" + repeat("\\\"", 63) + "\""},
    {"MailOfSixtyThreeControlBytes",
     STAT,
     {{"mail", std::string(63, '\x01')}},
     "\"mail\":\"" + repeat("\\u0001", 63) + "\",\"desc\":\"\"}}"},
    {"MailWithFormatDirectives", STAT, {{"mail", "%s%n%x"}}, R"("mail":"%s%n%x")"},
    // Positions that are no finite float.
    {"PositionNotANumber", STAT, {{"lati", "nan"}, {"long", "-nan"}}, R"("lati":0.00000,"long":0.00000)"},
    {"PositionInfinite", STAT, {{"lati", "inf"}, {"long", "-infinity"}}, R"("lati":0.00000,"long":0.00000)"},
    {"PositionBeyondAFloat", STAT, {{"lati", "1e39"}, {"long", "-1e39"}}, R"("lati":0.00000,"long":0.00000)"},
    {"PositionLargestFloat", STAT, {{"lati", "3.4e38"}}, R"("lati":339999995214436424907732413799364296704.00000,)"},
    // The radio texts that are allowed stay as before.
    {"SpreadingFactorMissing", NO_PULL, {{"SF", std::nullopt}}, R"("datr":"SFSFBW125")"},
    {"SpreadingFactorCutTo63Characters",
     NO_PULL,
     {{"SF", std::string(70, '7')}},
     "\"datr\":\"SF" + std::string(63, '7') + "BW125\""},
    {"RadioTextsOfValidUtf8Kept", NO_PULL, {{"coderate", "5\xc3\xa9"}}, "\"codr\":\"4/5\xc3\xa9\""},
};

class HostileRecord : public with_hostile_runs<::testing::TestWithParam<record_case>> {};

// ---------------------------------------------------------------------------
// Downlinks longer than a LoRa frame: not handed over, the previous files
// stay, the server is told TX_FREQ, and (with pfwd_debug on) a warning
// line says so, with the downlink's real length. The longest frame goes
// through. A data text with a character outside base64 ends the run
// whatever its length (the TX_ACK goes out first).
struct long_downlink_case {
    const char *name = nullptr;
    std::size_t bytes = 0; // the payload the data text encodes
    bool handed_over = false;
    std::optional<std::size_t> size{};   // the size the server claims; none: bytes
    std::optional<std::size_t> bad_at{}; // a '$' there in the data text
};

const long_downlink_case LONG_DOWNLINK_CASES[] = {
    {.name = "LongestFrameIsHandedOver", .bytes = 255, .handed_over = true},
    {.name = "OneByteTooLong", .bytes = 256},
    {.name = "ThreeHundredBytes", .bytes = 300},
    // The longest whose base64 text (1020 characters) the pull keeps whole.
    {.name = "SevenHundredSixtyFiveBytes", .bytes = 765},
    // Its text (1024 characters, "==" at the end) is one character more
    // than the pull keeps, which ends in the padding's first '='.
    {.name = "SevenHundredSixtySixBytes", .bytes = 766},
    // The pull keeps only a part of its text: a text that fills the pull's
    // buffer is taken as what it is, too long for a frame.
    {.name = "ThousandBytes", .bytes = 1000},
    // The warning counts the text the reply holds, not what the server claims.
    {.name = "ThousandBytesClaimingFive", .bytes = 1000, .size = 5},
    {.name = "ThousandBytesClaimingMore", .bytes = 1000, .size = 70000},
    {.name = "BadCharacterInTheKeptPartOfALongText", .bytes = 1000, .bad_at = 10},
    {.name = "BadCharacterPastWhatThePullKeeps", .bytes = 1000, .bad_at = 1200},
};

class LongDownlink : public with_hostile_runs<::testing::TestWithParam<long_downlink_case>> {};

wire_bytes payload_of(std::size_t n)
{
    wire_bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

} // namespace

// ---------------------------------------------------------------------------

TEST_P(FatalPath, EndsWithExactlyOneErrorLine)
{
    const fatal_case &c = GetParam();
    if (c.needs_root && !root())
        GTEST_SKIP() << "needs root: the file must be another user's";
    for (const char *debug : {"0", "1"}) {
        SCOPED_TRACE(std::string("pfwd_debug ") + debug);
        stub.set_script(c.script ? c.script : ack_everything());
        config_overrides overrides = c.overrides;
        overrides.push_back({"pfwd_debug", debug});
        run_options opt = c.opt;
        opt.args = c.args;
        run_result r = run(opt, overrides);
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.exit_status, 1);
        // Standard error is a pipe here, no terminal: the line is not echoed.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.datagrams.size(), c.datagrams);
        std::vector<std::string> lines = lines_of(r);
        std::vector<std::string> errors = error_lines(lines);
        ASSERT_EQ(errors.size(), 1u) << r.log_text();
        const std::string &pattern = *debug == '1' && c.gated_line ? *c.gated_line : c.line;
        EXPECT_TRUE(std::regex_match(errors[0], std::regex(pattern))) << errors[0];
        if (*debug == '0') {
            lines.erase(std::remove(lines.begin(), lines.end(), LISTENING), lines.end());
            EXPECT_EQ(lines, errors) << r.log_text();
        }
        if (c.check)
            c.check(r);
    }
}

INSTANTIATE_TEST_SUITE_P(, FatalPath, ::testing::ValuesIn(FATAL_CASES), row_name());

// The 63-character name of the row above, for comparison: it resolves to
// the stub and is used, so the 64-character one was refused for its length.
TEST_F(Hostile, ServerOfSixtyThreeCharactersIsUsed)
{
    run_result r = run({.args = STAT}, {{"server", SERVER_63}});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(r.datagrams.size(), 1u);
}

// A lock that another process releases within the second is waited out:
// the run reads the file under the lock, says nothing of it, and goes on.
TEST_F(Hostile, ConfigurationLockReleasedWithinTheSecondIsWaitedOut)
{
    run_options opt = options({.args = STAT, .prepare = hold_config_lock});
    // Released 300 ms after the first watch, which comes once the run has
    // started: the run cannot have ended before that, however long the
    // rig took to lay out its directory.
    std::optional<std::chrono::steady_clock::time_point> started;
    run_group g = run_together({opt}, &stub, [&started](const std::string &) {
        auto now = std::chrono::steady_clock::now();
        if (!started)
            started = now;
        if (now - *started >= 300ms)
            release_config_locks();
    });
    release_config_locks();
    ASSERT_EQ(g.runs.size(), 1u);
    const run_result &r = g.runs[0];
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(g.datagrams.size(), 1u);
    EXPECT_GE(r.wall, 250ms) << "the lock was not waited for";
    EXPECT_TRUE(error_lines(lines_of(r)).empty()) << r.log_text();
    for (const std::string &l : lines_of(r))
        EXPECT_EQ(l.find("read without the lock"), std::string::npos) << l;
}

TEST_P(StandardOutput, NeverEndsTheRunNorReachesTheLog)
{
    const output_case &c = GetParam();
    // A run that blocks is killed at the deadline: stretched under a
    // launcher, it still comes before CTest's time-out.
    run_options opt{.args = c.args, .deadline = 12s};
    opt.closed_descriptors = c.closed;
    opt.stdout_reader = c.reader;
    run_result r = c.args.empty() ? pull(c.replies, opt) : run(opt);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    // log_lines checks that each line is a record of tarnwick's own, none
    // a piece of standard output.
    static const std::regex parser_line("[a-z]+: parser (size|data).*");
    for (const std::string &l : lines_of(r))
        EXPECT_FALSE(std::regex_match(l, parser_line)) << l;
    for (const stub_datagram &d : r.datagrams) {
        gateway_datagram g = parse_gateway_datagram(d.data);
        EXPECT_TRUE(g.has_header && (g.identifier == ID_PUSH_DATA || g.identifier == ID_PULL_DATA))
            << to_text(d.data).substr(0, 80);
    }
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(, StandardOutput, ::testing::ValuesIn(OUTPUT_CASES), row_name());

TEST_P(HostileRecord, IsValidJson)
{
    const record_case &c = GetParam();
    run_result r = run({.args = c.args, .data = std::string("\x41")}, c.overrides);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_EQ(r.datagrams.size(), 1u);
    std::string record = parse_gateway_datagram(r.datagrams[0].data).json;
    std::optional<std::string> error = json_error(record);
    EXPECT_FALSE(error) << *error << "\n" << record;
    EXPECT_NE(record.find(c.fragment), std::string::npos) << record;
}

INSTANTIATE_TEST_SUITE_P(, HostileRecord, ::testing::ValuesIn(RECORD_CASES), row_name());

TEST_P(LongDownlink, IsNotHandedOver)
{
    const long_downlink_case &c = GetParam();
    const wire_bytes payload = payload_of(c.bytes);
    std::string text = base64_encode(payload);
    if (c.bad_at)
        text.at(*c.bad_at) = '$';
    const std::string json = downlink_json(text, c.size.value_or(c.bytes));
    const bool fatal = c.bad_at.has_value();
    const std::string warning = "warning: WARNING: [down] downlink of " + std::to_string(c.bytes) +
                                " bytes is longer than a LoRa frame (at most 255): not handed over";
    for (const char *debug : {"1", "0"}) {
        SCOPED_TRACE(std::string("pfwd_debug ") + debug);
        run_result r = pull(
            [&](wire_token) {
                return std::vector<scripted_reply>{{make_pull_resp(json, 2), 20ms}};
            },
            {}, {{"protocol", "2"}, {"pull_window", "2"}, {"pfwd_debug", debug}});
        EXPECT_EQ(r.exit_status, fatal ? 1 : 0) << r.log_text();
        std::vector<std::string> lines = lines_of(r);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), !c.handed_over && !fatal && *debug == '1' ? 1 : 0)
            << r.log_text();
        std::vector<std::string> errors = error_lines(lines);
        if (fatal) {
            ASSERT_EQ(errors.size(), 1u) << r.log_text();
            EXPECT_EQ(errors[0], "err: ERROR: [down] PULL_RESP data holds a character outside base64: the run ends");
        } else {
            EXPECT_TRUE(errors.empty()) << r.log_text();
        }
        EXPECT_EQ(tx_ack_codes(r.datagrams), std::vector<std::string>{c.handed_over ? "NONE" : "TX_FREQ"});
        if (c.handed_over) {
            EXPECT_EQ(r.read_file("var/iot/dldata"), to_text(payload));
        } else {
            EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS);
            EXPECT_EQ(r.read_file("var/iot/dltx"), PREVIOUS_DLTX);
        }
        EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{"data", "dldata", "dltx", "pull_data"}));
    }
}

INSTANTIATE_TEST_SUITE_P(, LongDownlink, ::testing::ValuesIn(LONG_DOWNLINK_CASES), row_name());

// ---------------------------------------------------------------------------
// Runs killed in the middle of their pulls (a crash, the radio side's
// watchdog) leave temporary files behind; the next run clears those of dead
// processes before it writes its own, and never another live run's.

namespace {

constexpr const char *TEMP_PREFIXES[] = {".dldata.", ".dltx.", ".pull_data."};

bool is_temporary(const std::string &name)
{
    return std::any_of(std::begin(TEMP_PREFIXES), std::end(TEMP_PREFIXES),
                       [&](const char *p) { return name.starts_with(p); });
}

// The n-th downlink of the storm: distinct in length and content, its
// number at both ends, so that a torn or mixed file matches none.
std::string storm_downlink(int n)
{
    return numbered_payload(n, static_cast<std::size_t>(60 + (n * 37) % 150));
}

// The data= line of a dltx text, decoded.
std::optional<std::string> dltx_payload(const std::string &dltx)
{
    std::smatch m;
    static const std::regex data("^data=([A-Za-z0-9+/=]*)$");
    std::string first = dltx.substr(0, dltx.find('\n'));
    if (!std::regex_match(first, m, data))
        return std::nullopt;
    return m[1].str();
}

// The process id in a temporary file's name (PREFIX.PID.XXXXXXXX); 0 for
// any other name.
pid_t pid_in_temporary_name(const std::string &name)
{
    for (const char *prefix : TEMP_PREFIXES) {
        if (!name.starts_with(prefix))
            continue;
        std::string rest = name.substr(std::string(prefix).size());
        std::string digits = rest.substr(0, rest.find('.'));
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return static_cast<pid_t>(std::stol(digits));
    }
    return 0;
}

// Whether `pid` is a child of this test (one of the storm's runs) that has
// not ended.
bool is_live_child(pid_t pid)
{
    std::optional<std::string> stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    // pid (comm) state ppid ...: the command may hold blanks, not ')'.
    std::size_t close = stat->rfind(')');
    int ppid = 0;
    char state = 0;
    return close != std::string::npos && std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
           ppid == getpid() && state != 'Z';
}

// Stops `pid`, seen creating DIR/var/iot/`name`, at once, and kills it if it
// is one of the storm's runs and that file is still there once it has
// stopped: its write cut short, the file left behind. Otherwise lets it go
// on. True when it was killed.
bool kill_mid_write(const std::string &dir, const std::string &name, pid_t pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 50; ++i) {
        std::optional<std::string> stat = read_text(stat_path);
        std::size_t close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'T')
            break;
        usleep(200);
    }
    if (is_live_child(pid) && exists(dir + "/var/iot/" + name)) {
        kill(pid, SIGKILL);
        return true;
    }
    kill(pid, SIGCONT);
    return false;
}

// Copies the regular files and links of one /var/iot into another.
void copy_iot(const std::string &from, const std::string &to)
{
    DIR *d = opendir(from.c_str());
    ASSERT_NE(d, nullptr) << from;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(src.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0);
            target[n] = '\0';
            ASSERT_EQ(symlink(target, dst.c_str()), 0) << dst;
        } else if (S_ISREG(st.st_mode)) {
            std::optional<std::string> text = read_text(src);
            ASSERT_TRUE(text) << src;
            write_text(dst, *text, st.st_mode & 0777);
        }
    }
    closedir(d);
}

} // namespace

TEST_F(Hostile, KilledPullsLeaveNothingBehindTheNextRun)
{
    constexpr int RUNS = 10;
    // The eight a pull hands over, spread over the moments of the kills.
    constexpr int DOWNLINKS_PER_PULL = 8;
    std::set<std::string> sent = {PREVIOUS};
    int next = 0;
    stub.set_script([&](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4)
            return;
        if (d.data[3] == ID_PUSH_DATA)
            s.reply(d, make_ack(d.data[0], d.data[1], d.data[2], ID_PUSH_ACK));
        if (d.data[3] != ID_PULL_DATA)
            return;
        s.reply(d, make_ack(d.data[0], d.data[1], d.data[2], ID_PULL_ACK));
        for (int k = 0; k < DOWNLINKS_PER_PULL; ++k) {
            std::string p = storm_downlink(next++);
            sent.insert(p);
            // Without a moment: those of overlapping runs never collide.
            s.reply(d, make_pull_resp(without_moment(downlink_json(to_bytes(p)))),
                    std::chrono::milliseconds(300 + k * 350));
        }
    });

    // Version 2, so that every downlink is answered: a TX_ACK other than
    // NONE would tell of a temporary file swept from under a live run.
    config_overrides overrides = {{"protocol", "2"}, {"pfwd_debug", "0"}};
    // Kills at random moments of the pull's five seconds: after a start
    // that a launcher slows down, within a window it does not stretch.
    std::mt19937 gen(61);
    std::uniform_int_distribution<int> moment(300, 3000);
    const auto slower_start = scaled(300ms) - 300ms;
    std::vector<run_options> storm;
    for (int i = 0; i < RUNS; ++i) {
        run_options opt{.args = {"rxpk", std::to_string(-60 - i), "22"}, .deadline = 12s};
        opt.kill_after = std::chrono::milliseconds(moment(gen)) + slower_start;
        if (i == 0) {
            opt.data = UPLINK;
            opt.dldata = PREVIOUS;
        }
        storm.push_back(options(opt, overrides));
    }
    // The radio side reads the downlink throughout. A kill at a random
    // moment rarely lands inside a write, and a run writes a few files
    // only, so from 300 ms on, every 250 ms, a run seen creating a temporary
    // file (inotify tells at once) is stopped and, if the file is still
    // there, killed in the middle of that write.
    std::vector<std::string> torn;
    int reads = 0;
    std::atomic<int> killed_writing = 0;
    std::atomic<bool> storm_over = false;
    std::thread killer;
    int events = -1;
    run_group g = run_together(
        storm, &stub,
        [&](const std::string &dir) {
            if (events < 0) { // the runs have started: watch their files
                events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
                ASSERT_GE(events, 0);
                ASSERT_GE(inotify_add_watch(events, (dir + "/var/iot").c_str(), IN_CREATE), 0);
                killer = std::thread([&, dir] {
                    auto next_kill = std::chrono::steady_clock::now() + scaled(300ms);
                    alignas(inotify_event) char buf[4096];
                    while (!storm_over) {
                        pollfd p{events, POLLIN, 0};
                        ssize_t n = poll(&p, 1, 20) > 0 ? read(events, buf, sizeof buf) : 0;
                        for (ssize_t at = 0; at < n;) {
                            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                            at += static_cast<ssize_t>(sizeof *e + e->len);
                            const std::string name = e->len ? e->name : "";
                            pid_t pid = pid_in_temporary_name(name);
                            if (pid <= 0 || std::chrono::steady_clock::now() < next_kill)
                                continue;
                            if (kill_mid_write(dir, name, pid)) {
                                ++killed_writing;
                                next_kill = std::chrono::steady_clock::now() + 250ms;
                            }
                        }
                    }
                });
            }
            std::optional<std::string> now = read_text(dir + "/var/iot/dldata");
            ++reads;
            // It also takes each queued downlink, as a radio side that knows
            // the queue does, so that the storm never fills it.
            if (DIR *queue = opendir((dir + "/var/iot/downlinks").c_str())) {
                for (int taken = 0; taken < 64; ++taken) {
                    const dirent *e = readdir(queue);
                    if (!e)
                        break;
                    if (e->d_name[0] != '.')
                        unlinkat(dirfd(queue), e->d_name, 0);
                }
                closedir(queue);
            }
            if (!now || (!sent.count(*now) && torn.size() < 5))
                torn.push_back(now ? now->substr(0, 60) + " (" + std::to_string(now->size()) + " bytes)" : "(none)");
        },
        500us);
    storm_over = true;
    if (killer.joinable())
        killer.join();
    if (events >= 0)
        close(events);

    for (const run_result &r : g.runs)
        EXPECT_TRUE(r.signal == SIGKILL || (r.exited && r.exit_status == 0))
            << "pid " << r.pid << ": signal " << r.signal << ", status " << r.exit_status;
    EXPECT_GE(std::count_if(g.runs.begin(), g.runs.end(), [](const run_result &r) { return r.signal == SIGKILL; }),
              RUNS / 2);
    EXPECT_TRUE(torn.empty()) << torn.size() << " reads of no whole downlink, e.g. " << torn[0];
    EXPECT_GT(reads, 100);
    std::vector<std::string> codes = tx_ack_codes(g.datagrams);
    EXPECT_GT(codes.size(), 10u) << "the storm's downlinks did not arrive";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "NONE"), static_cast<long>(codes.size()))
        << "a downlink could not be written while runs overlapped";
    std::optional<std::string> after_storm = read_text(g.dir + "/var/iot/dldata");
    ASSERT_TRUE(after_storm);
    EXPECT_TRUE(sent.count(*after_storm)) << after_storm->substr(0, 60);
    std::vector<std::string> storm_files = iot_files(g.dir);
    long left_by_kills = std::count_if(storm_files.begin(), storm_files.end(), is_temporary);
    EXPECT_GT(left_by_kills, 0) << "no run was killed in the middle of a write (" << killed_writing << " tried)";
    RecordProperty("temporary_files_left_by_kills", static_cast<int>(left_by_kills));
    RecordProperty("runs_killed_while_writing", killed_writing.load());

    // Leftovers of processes that are gone, one of them a link to a file
    // outside /var/iot; and one of a process that still runs (this test).
    const pid_t dead = dead_pid();
    const std::string live = ".dltx." + std::to_string(getpid());
    const std::string final_downlink = "the run after the storm";
    std::string outside;
    stub.set_script(answer_pull(one_downlink(final_downlink)));
    run_result r =
        run({.args = {"rxpk", "-57", "22"},
             .prepare =
                 [&](const std::string &dir) {
                     copy_iot(g.dir + "/var/iot", dir + "/var/iot");
                     std::string iot = dir + "/var/iot/";
                     for (const char *prefix : TEMP_PREFIXES)
                         write_text(iot + prefix + std::to_string(dead), "half a downlink");
                     outside = dir + "/outside";
                     write_text(outside, "not in /var/iot");
                     ASSERT_EQ(symlink(outside.c_str(), (iot + ".dldata." + std::to_string(dead_pid())).c_str()), 0);
                     write_text(iot + live, "a live run's");
                 }},
            {{"pull_window", "2"}});
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_TRUE(error_lines(lines_of(r)).empty()) << r.log_text();
    EXPECT_EQ(iot_files(r.dir), (std::vector<std::string>{live, "data", "dldata", "dltx", "pull_data"}))
        << "after " << left_by_kills << " temporary files left by the kills";
    EXPECT_EQ(r.read_file("var/iot/dldata"), final_downlink);
    std::optional<std::string> dltx = r.read_file("var/iot/dltx");
    ASSERT_TRUE(dltx);
    EXPECT_EQ(dltx_payload(*dltx), base64_encode(to_bytes(final_downlink))) << *dltx;
    EXPECT_EQ(read_text(outside), "not in /var/iot");
}
