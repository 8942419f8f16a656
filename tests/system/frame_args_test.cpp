// SPDX-License-Identifier: ISC
// What the radio side tells about a frame beyond RSSI and SIZE (tmst=,
// lsnr=, datr=, freq=) as the rxpk record shows it; the tmst clock
// (option tmst_clock) the rxpk's tmst and every downlink's moment are on;
// and runs that overlap against a server that sends each PULL_RESP to the
// latest PULL_DATA's address, whichever uplink it answers.

#include "tests/fixtures/lorawan_frames.h"
#include "tests/support/gateway_values.h"
#include "tests/support/json_check.h"
#include "tests/support/network_servers.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A clock in microseconds, not wrapped, and the value of a tmst on it.
std::uint64_t clock_us(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
std::uint32_t tmst_on(clockid_t clock)
{
    return static_cast<std::uint32_t>(clock_us(clock));
}

// lorawan_config() with option tmst_clock in section radio (the last one)
// when `tmst_clock` is given.
std::string config_with_clock(int port, const std::optional<std::string> &tmst_clock,
                              const config_overrides &overrides = {})
{
    std::string text = lorawan_config(port, overrides);
    if (tmst_clock)
        text += "\toption tmst_clock '" + *tmst_clock + "'\n";
    return text;
}

// One `rxpk -57 SIZE WORDS...` run of `payload`.
run_result frame(server_stub &stub, const std::vector<std::string> &words, const std::string &config,
                 const std::string &payload = "\x41") // 0x41: no pull
{
    run_options opt;
    opt.args = {"rxpk", "-57", std::to_string(payload.size())};
    opt.args.insert(opt.args.end(), words.begin(), words.end());
    opt.argv0 = INSTALLED_TARNWICK;
    opt.config = config;
    opt.data = payload;
    return run_program(opt, &stub);
}

std::string record_of(const stub_datagram &d)
{
    return parse_gateway_datagram(d.data).json;
}

// The notice a word with a known key and a value that is not valid gives.
std::string invalid_word_line(const std::string &word)
{
    return "notice: " + std::string(INSTALLED_TARNWICK) + ": argument '" + word + "' is not valid: ignored";
}

// The notice lines about arguments among a run's lines.
std::vector<std::string> argument_notices(const run_result &r)
{
    std::vector<std::string> found;
    for (const std::string &line : log_lines(r))
        if (line.find(": argument '") != std::string::npos)
            found.push_back(line);
    return found;
}

// Whether `tmst` lies from `low` to `high` on a clock that wraps at 2^32.
bool tmst_between(std::uint32_t tmst, std::uint32_t low, std::uint32_t high)
{
    return tmst - low <= high - low;
}

// The words after RSSI and SIZE. A row's record holds each of `fragments`;
// `notices` are the words it must log as not valid, in order; with
// `tmst_from_clock` the record's tmst is the wall clock's during the run.
struct words_case {
    const char *name;
    std::vector<std::string> words;
    std::vector<std::string> fragments;
    std::vector<std::string> notices;
    bool tmst_from_clock = false;
};

// What a record says without words: the settings' rate and frequency, SNR 9.
const std::string DEFAULT_FREQ = R"("freq":868.100000,)";
const std::string DEFAULT_DATR = R"("datr":"SF7BW125",)";
const std::string DEFAULT_LSNR = R"("lsnr":9,)";

const words_case WORDS_CASES[] = {
    {"None", {}, {DEFAULT_FREQ, DEFAULT_DATR, DEFAULT_LSNR}, {}, true},
    {"UnknownWordsIgnoredSilently",
     {"foo", "rssi=-40", "TMST=5", "tmst", "snr=3", "="},
     {DEFAULT_FREQ, DEFAULT_DATR, DEFAULT_LSNR},
     {},
     true},
    {"AllFour",
     {"tmst=3000000123", "lsnr=-7.5", "datr=SF10BW250", "freq=869525000"},
     {R"({"rxpk":[{"tmst":3000000123,)", R"("freq":869.525000,)", R"("datr":"SF10BW250",)", R"("lsnr":-7.5,)"},
     {}},
    // tmst: microseconds modulo 2^32, digits alone.
    {"TmstZero", {"tmst=0"}, {R"("tmst":0,)"}, {}},
    {"TmstLargest", {"tmst=4294967295"}, {R"("tmst":4294967295,)"}, {}},
    {"TmstLeadingZeros", {"tmst=000042"}, {R"("tmst":42,)"}, {}},
    {"TmstBeyond32Bits", {"tmst=4294967296"}, {}, {"tmst=4294967296"}, true},
    {"TmstNegative", {"tmst=-1"}, {}, {"tmst=-1"}, true},
    {"TmstEmpty", {"tmst="}, {}, {"tmst="}, true},
    {"TmstHex", {"tmst=0x10"}, {}, {"tmst=0x10"}, true},
    {"TmstTrailingText", {"tmst=12us"}, {}, {"tmst=12us"}, true},
    // lsnr: -30 to 20 dB, at most one decimal, printed as given.
    {"LsnrInteger", {"lsnr=-7"}, {R"("lsnr":-7,)"}, {}},
    {"LsnrOneDecimal", {"lsnr=7.5"}, {R"("lsnr":7.5,)"}, {}},
    {"LsnrNegativeBelowOne", {"lsnr=-0.5"}, {R"("lsnr":-0.5,)"}, {}},
    {"LsnrLowest", {"lsnr=-30.0"}, {R"("lsnr":-30.0,)"}, {}},
    {"LsnrHighest", {"lsnr=20"}, {R"("lsnr":20,)"}, {}},
    {"LsnrMinusZero", {"lsnr=-0"}, {R"("lsnr":0,)"}, {}},
    {"LsnrLeadingZeroNotInTheRecord", {"lsnr=07"}, {R"("lsnr":7,)"}, {}},
    {"LsnrAboveRange", {"lsnr=20.1"}, {DEFAULT_LSNR}, {"lsnr=20.1"}},
    {"LsnrBelowRange", {"lsnr=-30.1"}, {DEFAULT_LSNR}, {"lsnr=-30.1"}},
    {"LsnrTwoDecimals", {"lsnr=1.25"}, {DEFAULT_LSNR}, {"lsnr=1.25"}},
    {"LsnrPointWithoutDecimal", {"lsnr=5."}, {DEFAULT_LSNR}, {"lsnr=5."}},
    {"LsnrPointFirst", {"lsnr=.5"}, {DEFAULT_LSNR}, {"lsnr=.5"}},
    {"LsnrPlusSign", {"lsnr=+5"}, {DEFAULT_LSNR}, {"lsnr=+5"}},
    {"LsnrExponent", {"lsnr=1e1"}, {DEFAULT_LSNR}, {"lsnr=1e1"}},
    {"LsnrNotANumber", {"lsnr=nan"}, {DEFAULT_LSNR}, {"lsnr=nan"}},
    {"LsnrMinusAlone", {"lsnr=-"}, {DEFAULT_LSNR}, {"lsnr=-"}},
    // datr: SF7 to SF12 at 125, 250 or 500 kHz, written as the rxpk writes it.
    {"DatrSlowest", {"datr=SF12BW125"}, {R"("datr":"SF12BW125",)"}, {}},
    {"DatrFastest", {"datr=SF7BW500"}, {R"("datr":"SF7BW500",)"}, {}},
    {"DatrSpreadingFactor6", {"datr=SF6BW125"}, {DEFAULT_DATR}, {"datr=SF6BW125"}},
    {"DatrSpreadingFactor13", {"datr=SF13BW125"}, {DEFAULT_DATR}, {"datr=SF13BW125"}},
    {"DatrOtherBandwidth", {"datr=SF9BW62"}, {DEFAULT_DATR}, {"datr=SF9BW62"}},
    {"DatrLowerCase", {"datr=sf9bw125"}, {DEFAULT_DATR}, {"datr=sf9bw125"}},
    {"DatrTrailingText", {"datr=SF9BW125x"}, {DEFAULT_DATR}, {"datr=SF9BW125x"}},
    {"DatrQuote", {"datr=SF9\"BW125"}, {DEFAULT_DATR}, {"datr=SF9\"BW125"}},
    // freq: whole hertz, not 0, 32 bits.
    {"FreqToTheHertz", {"freq=433175001"}, {R"("freq":433.175001,)"}, {}},
    {"FreqLargest", {"freq=4294967295"}, {R"("freq":4294.967295,)"}, {}},
    {"FreqZero", {"freq=0"}, {DEFAULT_FREQ}, {"freq=0"}},
    {"FreqBeyond32Bits", {"freq=4294967296"}, {DEFAULT_FREQ}, {"freq=4294967296"}},
    {"FreqInMegahertz", {"freq=868.3"}, {DEFAULT_FREQ}, {"freq=868.3"}},
    // A later valid word replaces an earlier one; an invalid one replaces nothing.
    {"LaterWordWins", {"lsnr=3", "lsnr=4"}, {R"("lsnr":4,)"}, {}},
    {"InvalidLaterWordKeepsTheEarlier", {"lsnr=3", "lsnr=x"}, {R"("lsnr":3,)"}, {"lsnr=x"}},
    {"EachInvalidWordItsOwnNotice",
     {"freq=0", "datr=SF5BW125", "lsnr=99"},
     {DEFAULT_FREQ, DEFAULT_DATR, DEFAULT_LSNR},
     {"freq=0", "datr=SF5BW125", "lsnr=99"},
     true},
    // A control byte in a word reaches the log escaped.
    {"InvalidWordWithAControlByte", {"lsnr=1\x1b[2J"}, {DEFAULT_LSNR}, {"lsnr=1\\x1b[2J"}},
};

class FrameWords : public ::testing::TestWithParam<words_case> {};

TEST_P(FrameWords, InTheRecord)
{
    const words_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_everything());
    std::uint32_t before = tmst_on(CLOCK_REALTIME);
    run_result r = frame(stub, c.words, config_with_clock(stub.port(), std::nullopt));
    std::uint32_t after = tmst_on(CLOCK_REALTIME);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_EQ(r.datagrams.size(), 1u) << r.log_text();
    std::string record = record_of(r.datagrams[0]);
    std::optional<std::string> error = json_error(record);
    EXPECT_FALSE(error) << *error << "\n" << record;
    for (const std::string &fragment : c.fragments)
        EXPECT_NE(record.find(fragment), std::string::npos) << fragment << "\n" << record;
    if (c.tmst_from_clock) {
        std::optional<std::uint32_t> tmst = rxpk_tmst(r.datagrams[0]);
        ASSERT_TRUE(tmst) << record;
        EXPECT_TRUE(tmst_between(*tmst, before, after)) << *tmst << " not from " << before << " to " << after;
    }
    std::vector<std::string> want;
    for (const std::string &word : c.notices)
        want.push_back(invalid_word_line(word));
    EXPECT_EQ(argument_notices(r), want) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(, FrameWords, ::testing::ValuesIn(WORDS_CASES), row_name());

// Without pfwd_debug the notice stays out of the log, as every notice of
// the gate does; the word is still ignored.
TEST(FrameWordsLog, NoticeOnlyWithDebug)
{
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_everything());
    run_result r = frame(stub, {"lsnr=99"}, config_with_clock(stub.port(), std::nullopt, {{"pfwd_debug", "0"}}));
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.datagrams.size(), 1u);
    EXPECT_NE(record_of(r.datagrams[0]).find(DEFAULT_LSNR), std::string::npos);
    EXPECT_TRUE(argument_notices(r).empty()) << r.log_text();
}

// Without tmst=, the run takes the rxpk's tmst from the clock option
// tmst_clock names as the first thing it does: between the fork and the
// record's arrival on that clock. Another value is the wall clock, with a
// notice; an empty one is no option at all.
struct clock_case {
    const char *name;
    std::optional<std::string> option;
    clockid_t clock;
    bool notice;
};

const clock_case CLOCK_CASES[] = {
    {"Missing", std::nullopt, CLOCK_REALTIME, false},
    {"Realtime", "realtime", CLOCK_REALTIME, false},
    {"Monotonic", "monotonic", CLOCK_MONOTONIC, false},
    {"OtherClock", "boottime", CLOCK_REALTIME, true},
    {"CaseMatters", "Monotonic", CLOCK_REALTIME, true},
    {"EmptyAsMissing", "", CLOCK_REALTIME, false}, // UCI drops an empty option
};

class TmstClock : public ::testing::TestWithParam<clock_case> {};

TEST_P(TmstClock, GivesTheRecordsTmst)
{
    const clock_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    stub.set_script(ack_everything());
    std::uint32_t before = tmst_on(c.clock);
    run_result r = frame(stub, {}, config_with_clock(stub.port(), c.option));
    std::uint32_t after = tmst_on(c.clock);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_EQ(r.datagrams.size(), 1u) << r.log_text();
    std::optional<std::uint32_t> tmst = rxpk_tmst(r.datagrams[0]);
    ASSERT_TRUE(tmst) << record_of(r.datagrams[0]);
    EXPECT_TRUE(tmst_between(*tmst, before, after)) << *tmst << " not from " << before << " to " << after;
    if (c.clock == CLOCK_MONOTONIC) {
        // The stub's clock is the monotonic one: the tmst was read after the
        // fork and before the record arrived, a few ms apart.
        auto us = [](stub_clock::time_point t) {
            return static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        };
        std::uint32_t fork = us(r.start);
        std::uint32_t arrival = us(r.datagrams[0].arrival);
        EXPECT_TRUE(tmst_between(*tmst, fork, arrival)) << *tmst << " not from " << fork << " to " << arrival;
        EXPECT_LE(*tmst - fork, static_cast<std::uint32_t>(scaled(100ms).count()) * 1000u);
    }
    std::string notice = "notice: " + std::string(INSTALLED_TARNWICK) + ": option tmst_clock='" +
                         c.option.value_or("") + "' is not realtime or monotonic: using realtime";
    std::vector<std::string> lines = log_lines(r);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), c.notice ? 1 : 0) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(, TmstClock, ::testing::ValuesIn(CLOCK_CASES), row_name());

// A downlink's moment is judged on the tmst clock now: a PULL_RESP whose
// tmst lies `ahead` of the clock when the server sends it (negative: in
// the past) is answered NONE or TOO_LATE (protocol 2). dltx states the
// moment of one handed over as tmst and delay_us from the uplink's tmst= as
// before; one too late is not handed over at all.
struct moment_case {
    const char *name;
    std::optional<std::string> option;
    clockid_t clock;
    std::chrono::milliseconds ahead;
    const char *code;
    bool handed_over;
};

const moment_case MOMENT_CASES[] = {
    {"MonotonicAhead", "monotonic", CLOCK_MONOTONIC, 1000ms, "NONE", true},
    {"MonotonicPassed", "monotonic", CLOCK_MONOTONIC, -100ms, "TOO_LATE", false},
    {"RealtimeAhead", std::nullopt, CLOCK_REALTIME, 1000ms, "NONE", true},
    {"RealtimePassed", std::nullopt, CLOCK_REALTIME, -100ms, "TOO_LATE", false},
};

class MomentOnTheTmstClock : public ::testing::TestWithParam<moment_case> {};

TEST_P(MomentOnTheTmstClock, Judged)
{
    const moment_case &c = GetParam();
    server_stub stub;
    ASSERT_TRUE(stub.ok());
    // The radio side's timestamp of the frame: 20 ms before the run starts.
    const std::uint32_t uplink = tmst_on(c.clock) - 20000u;
    std::optional<std::uint32_t> moment;
    std::vector<std::string> codes;
    stub.set_script([&](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4)
            return;
        if (std::optional<std::string> code = tx_ack_code(d)) {
            codes.push_back(*code);
            return;
        }
        s.reply(d, ack_echoing_version(d));
        if (d.data[3] != ID_PULL_DATA || moment)
            return;
        moment = tmst_on(c.clock) + static_cast<std::uint32_t>(c.ahead.count() * 1000);
        txpk_members m = {{"imme", "false"},
                          {"tmst", std::to_string(*moment)},
                          {"freq", "868.1"},
                          {"modu", quoted("LORA")},
                          {"datr", quoted("SF7BW125")},
                          {"codr", quoted("4/5")},
                          {"ipol", "true"},
                          {"size", std::to_string(DOWNLINK_FRAME.size())},
                          {"data", quoted(DOWNLINK_FRAME_BASE64)}};
        s.reply(d, make_pull_resp(txpk_json(m), 2, 1, 2), 20ms);
    });
    run_options opt;
    opt.args = {"rxpk", "-57", std::to_string(UPLINK_FRAME.size()), "tmst=" + std::to_string(uplink)};
    opt.argv0 = INSTALLED_TARNWICK;
    opt.config = config_with_clock(stub.port(), c.option, {{"protocol", "2"}, {"pull_window", "1"}});
    opt.data = UPLINK_PAYLOAD;
    run_result r = run_program(opt, &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    ASSERT_TRUE(moment) << r.log_text();
    EXPECT_EQ(codes, std::vector<std::string>{c.code}) << r.log_text();
    if (!c.handed_over) {
        EXPECT_FALSE(r.file_exists("var/iot/dltx"));
        return;
    }
    dltx_fields f;
    f.freq = 868100000;
    f.datr = "SF7BW125";
    f.sf = 7;
    f.bw = 125;
    f.ipol = 1;
    f.tmst = *moment;
    f.delay_us = *moment - uplink;
    EXPECT_EQ(r.read_file("var/iot/dltx"), dltx_text(DOWNLINK_FRAME_BASE64, DOWNLINK_FRAME.size(), f));
}

INSTANTIATE_TEST_SUITE_P(, MomentOnTheTmstClock, ::testing::ValuesIn(MOMENT_CASES), row_name());

// Two uplinks A and B 0.5 s apart, each with the radio side's tmst= on the
// monotonic clock, against a server that sends each PULL_RESP to the
// source of the latest PULL_DATA it got, whichever uplink it answers, RX1
// one second after the uplink: B's downlink goes out as B's record
// arrives, before B's PULL_DATA, so A's run receives it; A's goes out
// 100 ms after B's PULL_DATA, so B's run receives it. Each downlink's
// moment as handed over (dltx's tmst) is the moment the server meant for
// its own uplink: that uplink's tmst= plus one second.
class latest_pull_server {
public:
    static constexpr std::uint32_t RX1_US = 1000000;

    latest_pull_server()
    {
        stub.set_script([this](server_stub &s, const stub_datagram &d) { take(s, d); });
    }

    // The downlink for the uplink whose rxpk says tmst `uplink_tmst`.
    void expect_uplink(std::uint32_t uplink_tmst, std::string payload) { payloads_[uplink_tmst] = payload; }

    server_stub stub;
    std::vector<std::string> tx_ack_codes;
    std::vector<std::uint32_t> uplinks_seen; // rxpk tmsts, in order of arrival

private:
    // Sends the downlink of the uplink with `uplink_tmst`, if one is
    // expected, to the source of `pull`.
    void send_downlink(server_stub &s, std::uint32_t uplink_tmst, const stub_datagram &pull,
                       std::chrono::milliseconds delay = 0ms) const
    {
        auto it = payloads_.find(uplink_tmst);
        if (it == payloads_.end())
            return;
        const std::string &payload = it->second;
        txpk_members m = {{"imme", "false"},
                          {"tmst", std::to_string(uplink_tmst + RX1_US)},
                          {"freq", "868.1"},
                          {"powe", "14"},
                          {"modu", quoted("LORA")},
                          {"datr", quoted("SF7BW125")},
                          {"codr", quoted("4/5")},
                          {"ipol", "true"},
                          {"size", std::to_string(payload.size())},
                          {"data", quoted(base64_encode(to_bytes(payload)))}};
        s.reply(pull,
                make_pull_resp(txpk_json(m), pull.data[0], static_cast<std::uint8_t>(uplink_tmst),
                               static_cast<std::uint8_t>(uplink_tmst >> 8)),
                delay);
    }

    void take(server_stub &s, const stub_datagram &d)
    {
        if (d.data.size() < 4)
            return;
        if (std::optional<std::string> code = tx_ack_code(d)) {
            tx_ack_codes.push_back(*code);
            return;
        }
        s.reply(d, ack_echoing_version(d));
        if (d.data[3] == ID_PUSH_DATA) {
            std::optional<std::uint32_t> tmst = rxpk_tmst(d);
            if (!tmst)
                return;
            uplinks_seen.push_back(*tmst);
            // The second uplink's downlink, at once, to the first's pull.
            if (uplinks_seen.size() == 2 && latest_pull_)
                send_downlink(s, *tmst, *latest_pull_);
        } else if (d.data[3] == ID_PULL_DATA) {
            latest_pull_ = d;
            pulls_++;
            // The first uplink's downlink, once the second has pulled.
            if (pulls_ == 2 && !uplinks_seen.empty())
                send_downlink(s, uplinks_seen[0], d, 100ms);
        }
    }

    std::map<std::uint32_t, std::string> payloads_;
    std::optional<stub_datagram> latest_pull_;
    int pulls_ = 0;
};

TEST(OverlappingRuns, EachDownlinksMomentIsItsOwnUplinksWhicheverRunTakesIt)
{
    // The second run is started by a shell, half a second after the first:
    // a launcher (qemu, valgrind) would neither start it nor keep the two
    // runs' moments within the RX1 delay.
    if (!launcher_words().empty())
        GTEST_SKIP() << "the moments of two overlapping runs are timed without a launcher";
    latest_pull_server server;
    ASSERT_TRUE(server.stub.ok());
    const std::uint32_t tmst_a = tmst_on(CLOCK_MONOTONIC);
    const std::uint32_t tmst_b = tmst_a + 500000u;
    const std::string down_a = numbered_payload(1, 20);
    const std::string down_b = numbered_payload(2, 30);
    server.expect_uplink(tmst_a, down_a);
    server.expect_uplink(tmst_b, down_b);

    const std::string config = config_with_clock(server.stub.port(), "monotonic", {{"protocol", "2"}});
    const std::vector<std::string> frame_args = {"rxpk", "-57", std::to_string(UPLINK_FRAME.size())};
    run_options a;
    a.args = frame_args;
    a.args.push_back("tmst=" + std::to_string(tmst_a));
    a.argv0 = INSTALLED_TARNWICK;
    a.config = config;
    a.data = UPLINK_PAYLOAD;
    // B is the radio side's next frame, half a second later: the same
    // program, started by a shell after that pause.
    run_options b;
    b.program = "/bin/sh";
    b.args = {"-c", "sleep 0.5 && exec \"$0\" \"$@\"", tarnwick_program()};
    b.args.insert(b.args.end(), frame_args.begin(), frame_args.end());
    b.args.push_back("tmst=" + std::to_string(tmst_b));

    // Every dltx seen while the runs go on, by its data.
    std::map<std::string, std::string> dltx_by_data;
    run_group g = run_together({a, b}, &server.stub, [&](const std::string &dir) {
        std::ifstream f(dir + "/var/iot/dltx", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::smatch m;
        static const std::regex data(R"re(^data=(\S*)$)re", std::regex::multiline);
        if (std::regex_search(text, m, data))
            dltx_by_data[m[1].str()] = text;
    });
    ASSERT_EQ(g.runs.size(), 2u);
    for (const run_result &r : g.runs)
        EXPECT_EQ(r.exit_status, 0) << r.log_text();

    // The records carry the radio side's timestamps.
    EXPECT_EQ(server.uplinks_seen, (std::vector<std::uint32_t>{tmst_a, tmst_b}));
    // Each run took the other's downlink (the situation above).
    auto took = [](const run_result &r, const std::string &payload) {
        std::string line = "info: INFO: [down] PULL_RESP parser data: " + base64_encode(to_bytes(payload));
        std::vector<std::string> lines = log_lines(r);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(took(g.runs[0], down_b)) << g.runs[0].log_text();
    EXPECT_TRUE(took(g.runs[1], down_a)) << g.runs[1].log_text();
    // Neither was judged late on the monotonic clock.
    EXPECT_EQ(server.tx_ack_codes, (std::vector<std::string>{"NONE", "NONE"}));

    // dltx: the moment the server meant for each downlink's own uplink;
    // delay_us, as always, from the tmst of the run that wrote it.
    dltx_fields f;
    f.freq = 868100000;
    f.datr = "SF7BW125";
    f.sf = 7;
    f.bw = 125;
    f.powe = 14;
    f.ipol = 1;
    f.tmst = tmst_b + latest_pull_server::RX1_US;
    f.delay_us = *f.tmst - tmst_a; // written by A's run
    std::string b64_b = base64_encode(to_bytes(down_b));
    EXPECT_EQ(dltx_by_data[b64_b], dltx_text(b64_b, down_b.size(), f));
    f.tmst = tmst_a + latest_pull_server::RX1_US;
    f.delay_us = *f.tmst - tmst_b; // written by B's run: negative, modulo 2^32
    std::string b64_a = base64_encode(to_bytes(down_a));
    EXPECT_EQ(dltx_by_data[b64_a], dltx_text(b64_a, down_a.size(), f));
}

} // namespace
