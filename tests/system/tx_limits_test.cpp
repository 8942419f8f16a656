// SPDX-License-Identifier: ISC
// Only what the radio may send reaches it: downlinks outside the region's
// transmit ranges, at a moment no radio can make, longer on air than the
// dwell time, overlapping another or beyond their sub-band's duty cycle are
// refused (dldata, dltx and the queue untouched, the TX_ACK says why); a
// power above the cap is lowered to it and the server told so. The ledger
// that runs share in /var/run/tarnwick: collisions and duty cycle across
// runs, and ledgers that are not to be believed.

#include "tests/support/gateway_values.h"
#include "tests/support/table_rows.h"
#include "tests/support/tarnwick_run.h"
#include "tests/support/test_files.h"
#include "tests/support/time_on_air.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t ID_TX_ACK = 5;
constexpr std::int64_t SECOND = 1000000;
const std::string QUEUE = "/var/iot/downlinks";
const std::string LEDGER_DIR = "/var/run/tarnwick";
const std::string LEDGER = LEDGER_DIR + "/ledger";
const std::string PAYLOAD = "downlink"; // 8 bytes

const std::string OVERLAP_WARNING =
    "warning: WARNING: [down] downlink overlaps one handed over before: not handed over";
const std::string NOT_BELIEVED_WARNING = "warning: WARNING: [down] transmit ledger not believed: a new one started";

std::string ack(const std::string &code)
{
    return R"({"txpk_ack":{"error":")" + code + R"("}})";
}
std::string power_warning(int eirp)
{
    return R"({"txpk_ack":{"warn":"TX_POWER","value":)" + std::to_string(eirp) + "}}";
}

// The wall clock in microseconds: the tmst clock of the default settings.
std::int64_t wall_us()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * SECOND + t.tv_nsec / 1000;
}
std::uint64_t monotonic_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * SECOND + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// A PULL_RESP's text: the txpk `members`, then size and data of `payload`.
std::string txpk(const std::string &members, const std::string &payload = PAYLOAD)
{
    return R"({"txpk":{)" + members + R"(,"modu":"LORA","size":)" + std::to_string(payload.size()) + R"(,"data":")" +
           base64_encode(to_bytes(payload)) + R"("}})";
}
// The moment `in_us` after the PULL_DATA arrived (`pulled_at`), on the tmst clock.
std::string at(std::int64_t pulled_at, std::int64_t in_us)
{
    return R"("imme":false,"tmst":)" + std::to_string(static_cast<std::uint32_t>(pulled_at + in_us));
}

// One PULL_RESP of the script: its text, given the moment the PULL_DATA
// arrived, and when it is sent after that.
struct scripted {
    std::function<std::string(std::int64_t pulled_at)> json;
    std::chrono::milliseconds delay = 20ms;
};

// The acknowledgement of `d` in the version it came in.
wire_bytes ack_in_version(const stub_datagram &d)
{
    return make_ack(d.data[0], d.data[1], d.data[2], d.data[3] == ID_PUSH_DATA ? ID_PUSH_ACK : ID_PULL_ACK);
}

// Sends `replies` for every PULL_DATA.
void serve(server_stub &stub, std::vector<scripted> replies)
{
    stub.set_script([replies = std::move(replies)](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4 || (d.data[3] != ID_PUSH_DATA && d.data[3] != ID_PULL_DATA))
            return;
        s.reply(d, ack_in_version(d));
        if (d.data[3] != ID_PULL_DATA)
            return;
        std::int64_t pulled_at = wall_us();
        for (const scripted &r : replies)
            s.reply(d, make_pull_resp(r.json(pulled_at), 2), r.delay);
    });
}

// An uplink that pulls, protocol 2, a window of `window` seconds, dldata of
// a previous downlink.
run_options uplink_run(int port, config_overrides overrides, const char *window = "1")
{
    overrides.push_back({"protocol", "2"});
    overrides.push_back({"pull_window", window});
    run_options opt{.args = {"rxpk", "-57", std::to_string(UPLINK_PAYLOAD.size())}};
    opt.config = lorawan_config(port, overrides);
    opt.data = UPLINK_PAYLOAD;
    opt.dldata = PREVIOUS_DOWNLINK;
    return opt;
}

// The JSON of every TX_ACK the gateway sent, in order.
std::vector<std::string> tx_acks(const std::vector<stub_datagram> &datagrams)
{
    std::vector<std::string> acks;
    for (const stub_datagram &d : datagrams) {
        gateway_datagram g = parse_gateway_datagram(d.data);
        if (g.has_header && g.identifier == ID_TX_ACK)
            acks.push_back(g.json);
    }
    return acks;
}

std::vector<std::string> lines_starting(const std::vector<std::string> &lines, const std::string &start)
{
    std::vector<std::string> found;
    for (const std::string &l : lines)
        if (l.starts_with(start))
            found.push_back(l);
    return found;
}
std::vector<std::string> lines_of(const std::vector<syslog_line> &log)
{
    std::vector<std::string> lines;
    for (const syslog_line &l : log)
        lines.push_back(l.message);
    return lines;
}

std::vector<std::string> queue_files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir((dir + QUEUE).c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// ---------------------------------------------------------------------------
// The ledger as the program keeps it: "TWL1" in the byte order of the
// program's machine, the number of records, then each record: start and
// end on CLOCK_MONOTONIC (milliseconds modulo 2^32), time on air
// (microseconds), the sub-band's letter, 32 bits each.
struct ledger_record {
    std::uint32_t start_ms;
    std::uint32_t end_ms;
    std::uint32_t airtime_us;
    char band;
};
constexpr std::size_t RECORD_SIZE = 16;

// The byte order of the program under test (from its ELF header): under a
// launcher it may be another machine's.
bool program_is_big_endian()
{
    std::ifstream in(tarnwick_program(), std::ios::binary);
    char ident[6] = {};
    in.read(ident, sizeof ident);
    return ident[5] == 2;
}

void put(std::string &out, std::uint64_t value, int bytes, bool big)
{
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>(value >> (8 * (big ? bytes - 1 - i : i)));
}

std::string ledger_bytes(const std::vector<ledger_record> &records)
{
    bool big = program_is_big_endian();
    std::string out = big ? "1LWT" : "TWL1";
    put(out, records.size(), 4, big);
    for (const ledger_record &r : records) {
        put(out, r.start_ms, 4, big);
        put(out, r.end_ms, 4, big);
        put(out, r.airtime_us, 4, big);
        put(out, static_cast<unsigned char>(r.band), 4, big);
    }
    return out;
}

// A record of sub-band M (868.0-868.6 MHz, 1 %: 36 s an hour) of
// `airtime_us` that ended `ago_us` ago.
ledger_record band_m(std::uint32_t airtime_us, std::uint64_t ago_us)
{
    auto end = static_cast<std::uint32_t>((monotonic_us() - ago_us) / 1000);
    return {end - airtime_us / 1000, end, airtime_us, 'M'};
}

// An RX1 downlink at once on 868.1 MHz, SF7: 41 ms on air.
std::string rx1_at_once(std::int64_t)
{
    return txpk(R"("imme":true,"freq":868.1,"powe":14,"datr":"SF7BW125","codr":"4/5","ipol":true,"ncrc":true)");
}
const std::uint32_t RX1_AIRTIME = lora_time_on_air_us(7, 125, 5, 8, false);

// ---------------------------------------------------------------------------
// Refused: dldata and dltx as they were, nothing queued, one warning line
// (matching `warning`), the TX_ACK exactly.
struct refusal_case {
    const char *name;
    config_overrides settings;
    std::function<std::string(std::int64_t pulled_at)> json;
    std::string code;
    std::string warning; // a regular expression
};

const std::string IMME_RX2 = R"("imme":true,"powe":14,"codr":"4/5","ipol":true)";

const refusal_case REFUSAL_CASES[] = {
    {"FrequencyBelowTheBand",
     {},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":406.025,"datr":"SF9BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 406025 kHz at bandwidth 125 kHz is outside the transmit ranges: not handed over)"},
    {"UsFrequencyOnAnEuGateway",
     {},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":915.2,"datr":"SF9BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 915200 kHz .*)"},
    {"FrequencyOf2450MHz",
     {},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":2450,"datr":"SF9BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 2450000 kHz .*)"},
    // Between sub-bands M (to 868.6) and N (from 868.7).
    {"FrequencyBetweenSubBands",
     {},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":868.65,"datr":"SF9BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 868650 kHz .*)"},
    {"BandwidthEu868DoesNotAllow",
     {},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":869.525,"datr":"SF9BW500")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 869525 kHz at bandwidth 500 kHz is outside the transmit ranges: not handed over)"},
    {"AboveTxFreqMax",
     {{"tx_freq_max", "868500000"}},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":869.525,"datr":"SF9BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 869525 kHz .*)"},
    // US915 (from rx_frequency): downlinks on 923.3 + 0.6 n MHz at 500 kHz only.
    {"UsChannelMissedBy2kHz",
     {{"rx_frequency", "903000000"}},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":923.302,"datr":"SF10BW500")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 923302 kHz .*)"},
    {"UsChannelAt125kHz",
     {{"rx_frequency", "903000000"}},
     [](std::int64_t) { return txpk(IMME_RX2 + R"(,"freq":923.3,"datr":"SF10BW125")"); },
     "TX_FREQ",
     R"(WARNING: \[down\] txpk freq 923300 kHz at bandwidth 125 kHz .*)"},
    {"MomentPast",
     {},
     [](std::int64_t p) { return txpk(at(p, -SECOND) + R"(,"freq":868.1,"datr":"SF7BW125","ipol":true)"); },
     "TOO_LATE",
     R"(WARNING: \[down\] txpk moment is -[0-9]+ us ahead, less than 32500: not handed over)"},
    // Sent 20 ms after the PULL_DATA for 30 ms after it: at most 10 ms ahead.
    {"MomentCloserThan32500us",
     {},
     [](std::int64_t p) { return txpk(at(p, 30000) + R"(,"freq":868.1,"datr":"SF7BW125","ipol":true)"); },
     "TOO_LATE",
     R"(WARNING: \[down\] txpk moment is -?[0-9]+ us ahead, less than 32500: not handed over)"},
    {"MomentBeyond30s",
     {},
     [](std::int64_t p) { return txpk(at(p, 31 * SECOND) + R"(,"freq":868.1,"datr":"SF7BW125","ipol":true)"); },
     "TOO_EARLY",
     R"(WARNING: \[down\] txpk moment is 30[0-9]{6} us ahead, more than 30 s: not handed over)"},
    // SF12, 51 bytes, no CRC: 2.30 s on air.
    {"LongerOnAirThanDwellTime",
     {{"dwell_time", "400"}},
     [](std::int64_t) {
         return txpk(IMME_RX2 + R"(,"freq":869.525,"datr":"SF12BW125","ncrc":true)", std::string(51, 'x'));
     },
     "TX_FREQ",
     R"(WARNING: \[down\] time on air of 2301952 us is longer than dwell_time 400 ms: not handed over)"},
};

class Refused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refused, LeavesTheRadioSideAsItWasAndTellsTheServer)
{
    const refusal_case &c = GetParam();
    server_stub stub;
    serve(stub, {{c.json}});
    run_result r = run_program(uplink_run(stub.port(), c.settings), &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_acks(r.datagrams), std::vector<std::string>{ack(c.code)});
    EXPECT_EQ(r.read_file("var/iot/dldata"), PREVIOUS_DOWNLINK);
    EXPECT_FALSE(r.file_exists("var/iot/dltx"));
    EXPECT_TRUE(queue_files(r.dir).empty());
    std::vector<std::string> warnings = lines_starting(log_lines(r), "warning: ");
    ASSERT_EQ(warnings.size(), 1u) << r.log_text();
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex("warning: " + c.warning))) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(, Refused, ::testing::ValuesIn(REFUSAL_CASES), row_name());

// ---------------------------------------------------------------------------
// Handed over: dltx's powe line is the power conducted to the antenna (the
// lower of powe and the cap, minus antenna_gain); a powe above the cap is
// told to the server with the EIRP used. airtime_us is dltx's last line.
struct power_case {
    const char *name;
    config_overrides settings;
    std::string members; // of an imme txpk
    std::string ack;
    std::optional<std::string> powe_line;
    std::string freq_line;
    std::uint32_t airtime_us;
    std::string info; // the line that says the power was capped; empty: none
};

const std::uint32_t SF7_8B = lora_time_on_air_us(7, 125, 5, 8, false);
const std::uint32_t SF9_8B = lora_time_on_air_us(9, 125, 5, 8, false);
const std::uint32_t SF10_500_8B = lora_time_on_air_us(10, 500, 5, 8, false);

const power_case POWER_CASES[] = {
    {"AboveTheRx1Cap",
     {},
     R"("freq":868.1,"powe":20,"datr":"SF7BW125")",
     power_warning(16),
     "powe=16",
     "freq=868100000",
     SF7_8B,
     "info: INFO: [down] txpk powe 20 dBm is above the cap of 16 dBm EIRP: sent at the cap"},
    {"AboveTheCapWithAntennaGain",
     {{"antenna_gain", "3"}},
     R"("freq":868.1,"powe":20,"datr":"SF7BW125")",
     power_warning(16),
     "powe=13",
     "freq=868100000",
     SF7_8B,
     "info: INFO: [down] txpk powe 20 dBm is above the cap of 16 dBm EIRP: sent at the cap"},
    {"UnderTheCapWithAntennaGain",
     {{"antenna_gain", "3"}},
     R"("freq":868.1,"powe":14,"datr":"SF7BW125")",
     ack("NONE"),
     "powe=11",
     "freq=868100000",
     SF7_8B,
     ""},
    {"Rx2At27dBm",
     {},
     R"("freq":869.525,"powe":27,"datr":"SF9BW125")",
     ack("NONE"),
     "powe=27",
     "freq=869525000",
     SF9_8B,
     ""},
    {"TxPowerMaxLowersTheCap",
     {{"tx_power_max", "14"}},
     R"("freq":869.525,"powe":27,"datr":"SF9BW125")",
     power_warning(14),
     "powe=14",
     "freq=869525000",
     SF9_8B,
     "info: INFO: [down] txpk powe 27 dBm is above the cap of 14 dBm EIRP: sent at the cap"},
    {"NoPoweNoLine", {}, R"("freq":868.1,"datr":"SF7BW125")", ack("NONE"), std::nullopt, "freq=868100000", SF7_8B, ""},
    // Without freq: the radio side's own frequency, rx_frequency's cap.
    {"NoFreqCappedAsRxFrequency",
     {},
     R"("powe":20,"datr":"SF7BW125")",
     power_warning(16),
     "powe=16",
     "freq=0",
     SF7_8B,
     "info: INFO: [down] txpk powe 20 dBm is above the cap of 16 dBm EIRP: sent at the cap"},
    // Region none checks nothing but tx_power_max, which is not set.
    {"RegionNoneTakesAnything",
     {{"region", "none"}},
     R"("freq":2450,"powe":99,"datr":"SF9BW125")",
     ack("NONE"),
     "powe=99",
     "freq=2450000000",
     SF9_8B,
     ""},
    {"UsChannelCappedAt28dBm",
     {{"rx_frequency", "903000000"}},
     R"("freq":923.9,"powe":30,"datr":"SF10BW500")",
     power_warning(28),
     "powe=28",
     "freq=923900000",
     SF10_500_8B,
     "info: INFO: [down] txpk powe 30 dBm is above the cap of 28 dBm EIRP: sent at the cap"},
};

class HandedOver : public ::testing::TestWithParam<power_case> {};

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

TEST_P(HandedOver, AtThePowerTheRadioMayUse)
{
    const power_case &c = GetParam();
    server_stub stub;
    serve(stub,
          {{[&c](std::int64_t) { return txpk(R"("imme":true,"codr":"4/5","ipol":true,"ncrc":true,)" + c.members); }}});
    run_result r = run_program(uplink_run(stub.port(), c.settings), &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_acks(r.datagrams), std::vector<std::string>{c.ack});
    EXPECT_EQ(r.read_file("var/iot/dldata"), PAYLOAD);
    std::vector<std::string> dltx = split_lines(r.read_file("var/iot/dltx").value_or(""));
    ASSERT_FALSE(dltx.empty());
    EXPECT_EQ(dltx.back(), "airtime_us=" + std::to_string(c.airtime_us));
    EXPECT_EQ(std::count(dltx.begin(), dltx.end(), c.freq_line), 1);
    auto powe = std::find_if(dltx.begin(), dltx.end(), [](const std::string &l) { return l.starts_with("powe="); });
    if (c.powe_line) {
        EXPECT_EQ(powe == dltx.end() ? "(none)" : *powe, *c.powe_line);
    } else {
        EXPECT_TRUE(powe == dltx.end()) << *powe;
    }
    // The queue file holds the same lines.
    std::vector<std::string> queued = queue_files(r.dir);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(read_text(r.dir + QUEUE + "/" + queued[0]), r.read_file("var/iot/dltx"));
    std::vector<std::string> capped = lines_starting(log_lines(r), "info: INFO: [down] txpk powe");
    EXPECT_EQ(capped, c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
    EXPECT_TRUE(lines_starting(log_lines(r), "warning: ").empty()) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(, HandedOver, ::testing::ValuesIn(POWER_CASES), row_name());

// ---------------------------------------------------------------------------
// What a network server sends a device of this gateway (listening on 868.1
// MHz) goes out unchanged, with the shipped settings: RX1 on the uplink's
// channel at SF7-SF12, 1 s after the uplink, at 14 or 16 dBm; RX2 on
// 869.525 MHz at SF9 or SF12, 2 s after it, at 27 dBm.
struct server_downlink_case {
    const char *name;
    std::string members;
    std::int64_t ahead_us;
};

const server_downlink_case SERVER_DOWNLINK_CASES[] = {
    {"Rx1Sf7", R"("freq":868.1,"powe":14,"datr":"SF7BW125")", SECOND},
    {"Rx1Sf8", R"("freq":868.1,"powe":14,"datr":"SF8BW125")", SECOND},
    {"Rx1Sf9", R"("freq":868.1,"powe":14,"datr":"SF9BW125")", SECOND},
    {"Rx1Sf10", R"("freq":868.1,"powe":14,"datr":"SF10BW125")", SECOND},
    {"Rx1Sf11", R"("freq":868.1,"powe":14,"datr":"SF11BW125")", SECOND},
    {"Rx1Sf12At16dBm", R"("freq":868.1,"powe":16,"datr":"SF12BW125")", SECOND},
    {"Rx2Sf9At27dBm", R"("freq":869.525,"powe":27,"datr":"SF9BW125")", 2 * SECOND},
    {"Rx2Sf12At27dBm", R"("freq":869.525,"powe":27,"datr":"SF12BW125")", 2 * SECOND},
};

class ServerDownlink : public ::testing::TestWithParam<server_downlink_case> {};

TEST_P(ServerDownlink, IsHandedOverAsSent)
{
    const server_downlink_case &c = GetParam();
    server_stub stub;
    serve(stub, {{[&c](std::int64_t pulled_at) {
              return txpk(at(pulled_at, c.ahead_us) + R"(,"codr":"4/5","ipol":true,)" + c.members);
          }}});
    run_result r = run_program(uplink_run(stub.port(), {}), &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_acks(r.datagrams), std::vector<std::string>{ack("NONE")}) << r.log_text();
    EXPECT_EQ(r.read_file("var/iot/dldata"), PAYLOAD);
    EXPECT_EQ(queue_files(r.dir).size(), 1u);
    EXPECT_TRUE(lines_starting(log_lines(r), "warning: ").empty()) << r.log_text();
}

INSTANTIATE_TEST_SUITE_P(, ServerDownlink, ::testing::ValuesIn(SERVER_DOWNLINK_CASES), row_name());

// ---------------------------------------------------------------------------
// Two transmissions closer than 32.5 ms collide: in one run, and across runs
// that hand over at once (the ledger they share).

// Two downlinks sent at once, 30 ms apart: the second would start while the
// first (0.14 s on air) is going out.
TEST(Collision, SecondDownlinkAtOnceOverlapsTheFirst)
{
    server_stub stub;
    auto rx2 = [](const std::string &payload) {
        return [payload](std::int64_t) {
            return txpk(R"("imme":true,"freq":869.525,"powe":14,"datr":"SF9BW125","ipol":true)", payload);
        };
    };
    serve(stub, {{rx2("first"), 20ms}, {rx2("second"), 50ms}});
    run_result r = run_program(uplink_run(stub.port(), {}), &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_acks(r.datagrams), (std::vector<std::string>{ack("NONE"), ack("COLLISION_PACKET")}));
    EXPECT_EQ(r.read_file("var/iot/dldata"), "first");
    EXPECT_EQ(queue_files(r.dir).size(), 1u);
    EXPECT_EQ(lines_starting(log_lines(r), "warning: "), std::vector<std::string>{OVERLAP_WARNING});
}

// Two runs that overlap, as two uplinks close together make them, each
// given a downlink by the server. With `apart_us` between their moments.
run_group two_runs_with_downlinks(server_stub &stub, std::int64_t apart_us, const std::string &members,
                                  const std::string &payload, const char *window = "1")
{
    auto first_pull = std::make_shared<std::int64_t>(0);
    auto pulls = std::make_shared<int>(0);
    stub.set_script([=](server_stub &s, const stub_datagram &d) {
        if (d.data.size() < 4 || (d.data[3] != ID_PUSH_DATA && d.data[3] != ID_PULL_DATA))
            return;
        s.reply(d, ack_in_version(d));
        if (d.data[3] != ID_PULL_DATA)
            return;
        if (*pulls == 0)
            *first_pull = wall_us();
        std::int64_t moment = *first_pull + 600000 + (*pulls)++ * apart_us;
        s.reply(d, make_pull_resp(txpk(at(0, moment) + "," + members, payload), 2), 20ms);
    });
    run_options opt = uplink_run(stub.port(), {}, window);
    return run_together({opt, opt}, &stub);
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Collision, AcrossRunsAtTheSameMoment)
{
    server_stub stub;
    run_group g = two_runs_with_downlinks(stub, 0, R"("freq":868.1,"powe":14,"datr":"SF7BW125","ipol":true)", PAYLOAD);
    for (const run_result &r : g.runs)
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(sorted(tx_acks(g.datagrams)), sorted({ack("NONE"), ack("COLLISION_PACKET")}));
    EXPECT_EQ(queue_files(g.dir).size(), 1u);
    EXPECT_EQ(lines_starting(lines_of(g.log), "WARNING: "),
              std::vector<std::string>{OVERLAP_WARNING.substr(std::strlen("warning: "))});
}

// 41 ms on air, moments 80 ms apart: 39 ms between them, clear of the 32.5.
TEST(Collision, AcrossRunsClearOfEachOther)
{
    server_stub stub;
    run_group g =
        two_runs_with_downlinks(stub, 80000, R"("freq":868.1,"powe":14,"datr":"SF7BW125","ipol":true)", PAYLOAD);
    EXPECT_EQ(tx_acks(g.datagrams), (std::vector<std::string>{ack("NONE"), ack("NONE")}));
    EXPECT_EQ(queue_files(g.dir).size(), 2u);
}

// ---------------------------------------------------------------------------
// The duty cycle across runs: sub-band N (868.7-869.2 MHz) allows 0.1 %,
// 3.6 s an hour; two downlinks of 2.30 s each (SF12, 51 bytes) pass it.
TEST(DutyCycle, SecondRunPassingTheSubBandsShareIsRefused)
{
    server_stub stub;
    run_group g = two_runs_with_downlinks(
        stub, 3 * SECOND, R"("freq":868.9,"powe":14,"datr":"SF12BW125","ncrc":true,"ipol":true)", std::string(51, 'x'));
    for (const run_result &r : g.runs)
        EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(sorted(tx_acks(g.datagrams)), sorted({ack("NONE"), ack("DUTY_CYCLE_OVERFLOW")}));
    EXPECT_EQ(queue_files(g.dir).size(), 1u);
    EXPECT_EQ(
        lines_starting(lines_of(g.log), "WARNING: "),
        std::vector<std::string>{"WARNING: [down] sub-band N has used its duty cycle for the hour: not handed over"});
}

// ---------------------------------------------------------------------------
// A ledger planted before the run: believed when it is what the program
// writes, discarded (and a new one started, the downlink still sent) when
// it is anything else.
struct ledger_case {
    const char *name;
    std::function<void(const std::string &dir)> plant; // dir: DIR/var/run/tarnwick, made 0700
    std::string code;
    bool not_believed;               // the warning line
    bool plants_an_hour_ago = false; // needs CLOCK_MONOTONIC past an hour
};

// Sub-band M's 36 s, all but 20 ms of it used a minute ago: the next RX1
// downlink (41 ms) passes it.
std::string near_the_limit()
{
    return ledger_bytes({band_m(36 * SECOND - 20000, 60 * SECOND)});
}

const ledger_case LEDGER_CASES[] = {
    {"NearItsLimit", [](const std::string &d) { write_text(d + "/ledger", near_the_limit()); }, "DUTY_CYCLE_OVERFLOW",
     false},
    {"RoomForOneMore",
     [](const std::string &d) {
         write_text(d + "/ledger", ledger_bytes({band_m(36 * SECOND - RX1_AIRTIME, 60 * SECOND)}));
     },
     "NONE", false},
    // The hour slides: what ended longer ago no longer counts.
    {"FullAnHourAgo",
     [](const std::string &d) { write_text(d + "/ledger", ledger_bytes({band_m(36 * SECOND, 3601 * SECOND)})); },
     "NONE", false, true},
    // The other sub-bands have budgets of their own.
    {"OtherSubBandFull",
     [](const std::string &d) {
         ledger_record r = band_m(36 * SECOND, 60 * SECOND);
         r.band = 'L';
         write_text(d + "/ledger", ledger_bytes({r}));
     },
     "NONE", false},
    {"Corrupt", [](const std::string &d) { write_text(d + "/ledger", std::string(100, '\x5a')); }, "NONE", true},
    {"LongerThanItsCount",
     [](const std::string &d) { write_text(d + "/ledger", near_the_limit() + std::string(RECORD_SIZE, '\0')); }, "NONE",
     true},
    // A count whose records, 16 bytes each, wrap a 32-bit size to the
    // file's 24 bytes: believed, it would lead far past the records read.
    {"CountBeyondItsRecords",
     [](const std::string &d) {
         std::string bytes = near_the_limit();
         std::string count;
         put(count, 0x10000001, 4, program_is_big_endian());
         write_text(d + "/ledger", bytes.replace(4, 4, count));
     },
     "NONE", true},
    {"RecordFarInTheFuture",
     [](const std::string &d) {
         auto later = static_cast<std::uint32_t>(monotonic_us() / 1000 + 24 * 3600 * 1000);
         write_text(d + "/ledger", ledger_bytes({{later, later + 36000, 36 * SECOND, 'M'}}));
     },
     "NONE", true},
    {"WritableByOthers", [](const std::string &d) { write_text(d + "/ledger", near_the_limit(), 0666); }, "NONE", true},
    {"ALinkToALedgerNearItsLimit",
     [](const std::string &d) {
         write_text(d + "/../elsewhere", near_the_limit());
         ASSERT_EQ(symlink((d + "/../elsewhere").c_str(), (d + "/ledger").c_str()), 0);
     },
     "NONE", true},
    {"TwoNames",
     [](const std::string &d) {
         write_text(d + "/ledger", near_the_limit());
         ASSERT_EQ(link((d + "/ledger").c_str(), (d + "/second").c_str()), 0);
     },
     "NONE", true},
    // The directory itself a link: removed, never followed, and made anew.
    {"DirectoryALink",
     [](const std::string &d) {
         ASSERT_EQ(mkdir((d + "/../elsewhere").c_str(), 0700), 0);
         write_text(d + "/../elsewhere/ledger", near_the_limit());
         ASSERT_EQ(rmdir(d.c_str()), 0);
         ASSERT_EQ(symlink((d + "/../elsewhere").c_str(), d.c_str()), 0);
     },
     "NONE", false},
};

class PlantedLedger : public ::testing::TestWithParam<ledger_case> {};

TEST_P(PlantedLedger, IsBelievedOnlyAsTheProgramWritesIt)
{
    const ledger_case &c = GetParam();
    if (monotonic_us() < (c.plants_an_hour_ago ? 2 * 3600 : 120) * SECOND)
        GTEST_SKIP() << "CLOCK_MONOTONIC has not run long enough for the records this row plants";
    server_stub stub;
    serve(stub, {{rx1_at_once}});
    run_options opt = uplink_run(stub.port(), {});
    opt.prepare = [&c](const std::string &dir) {
        std::string d = dir + LEDGER_DIR;
        ASSERT_EQ(mkdir((dir + "/var/run").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        c.plant(d);
    };
    run_result r = run_program(opt, &stub);
    EXPECT_EQ(r.exit_status, 0) << r.log_text();
    EXPECT_EQ(tx_acks(r.datagrams), std::vector<std::string>{ack(c.code)});
    EXPECT_EQ(r.read_file("var/iot/dldata"), c.code == "NONE" ? PAYLOAD : PREVIOUS_DOWNLINK);
    std::vector<std::string> warnings = lines_starting(log_lines(r), "warning: ");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), NOT_BELIEVED_WARNING), c.not_believed ? 1 : 0)
        << r.log_text();
    // Afterwards the ledger is the program's own: a regular file in a
    // directory of its own, 0700, with what it recorded.
    struct stat st;
    ASSERT_EQ(lstat((r.dir + LEDGER_DIR).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((r.dir + LEDGER).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 022, 0u);
    // A discarded ledger is not carried over: it holds this run's one record.
    if (c.not_believed) {
        EXPECT_EQ(st.st_size, 8 + RECORD_SIZE);
    }
    // What a link led to still holds its one record: never written through.
    for (const char *elsewhere : {"/var/run/elsewhere", "/var/run/elsewhere/ledger"})
        if (lstat((r.dir + elsewhere).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_size, 8 + RECORD_SIZE) << elsewhere;
        }
}

INSTANTIATE_TEST_SUITE_P(, PlantedLedger, ::testing::ValuesIn(LEDGER_CASES), row_name());

} // namespace

// A full ledger makes room by folding its oldest record into a later one
// of the same band; a band's only record is never folded away, or its
// time on air would stop counting. Sub-band N (0.1 %: 3.6 s) has one
// record of 3.58 s, the oldest; M has the other 127. The first run's RX1
// downlink (M) fills the ledger; after it, 41 ms more in N pass N's share.
TEST(FullLedger, KeepsASubBandsOnlyRecord)
{
    if (monotonic_us() < 120 * SECOND)
        GTEST_SKIP() << "CLOCK_MONOTONIC has not run long enough for the records this test plants";
    constexpr int RECORDS = 128;
    std::vector<ledger_record> records = {band_m(3580000, 100 * SECOND)};
    records[0].band = 'N';
    for (int i = 1; i < RECORDS; i++)
        records.push_back(band_m(10000, static_cast<std::uint64_t>(90000 - 500 * i) * 1000));
    std::string ledger = ledger_bytes(records);
    auto plant = [](const std::string &bytes) {
        return [bytes](const std::string &dir) {
            ASSERT_EQ(mkdir((dir + "/var/run").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir + LEDGER_DIR).c_str(), 0700), 0);
            write_text(dir + LEDGER, bytes);
        };
    };

    server_stub stub;
    serve(stub, {{rx1_at_once}});
    run_options first = uplink_run(stub.port(), {});
    first.prepare = plant(ledger);
    run_result r = run_program(first, &stub);
    EXPECT_EQ(tx_acks(r.datagrams), std::vector<std::string>{ack("NONE")}) << r.log_text();
    std::optional<std::string> after = read_text(r.dir + LEDGER);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 8 + RECORDS * RECORD_SIZE);

    serve(stub, {{[](std::int64_t) {
              return txpk(
                  R"("imme":true,"freq":868.9,"powe":14,"datr":"SF7BW125","codr":"4/5","ipol":true,"ncrc":true)");
          }}});
    run_options second = uplink_run(stub.port(), {});
    second.prepare = plant(*after);
    run_result s = run_program(second, &stub);
    EXPECT_EQ(tx_acks(s.datagrams), std::vector<std::string>{ack("DUTY_CYCLE_OVERFLOW")}) << s.log_text();
}
