// SPDX-License-Identifier: ISC
// Where and how long the radio may transmit: the time on air of a LoRa
// frame to the microsecond, the band a transmission falls in (or none) at
// each region's edges and bandwidths, and the EIRP cap a band leaves once
// tx_power_max has had its say.

#include "protocol/airtime.h"
#include "protocol/region.h"
#include "tests/support/table_rows.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct airtime_case {
    const char *name;
    unsigned sf;
    unsigned bw_khz;
    unsigned coding_denominator;
    unsigned payload_bytes;
    bool crc;
    std::uint32_t us; // 0: a rate it cannot judge
};

const airtime_case AIRTIME_CASES[] = {
    // The reference rows: preamble 8, explicit header.
    {"SF7BW125Payload12", 7, 125, 5, 12, false, 41216},
    {"SF7BW125Payload33", 7, 125, 5, 33, false, 71936},
    {"SF7BW125Payload13Crc", 7, 125, 5, 13, true, 46336},
    {"SF7BW125Payload255", 7, 125, 5, 255, false, 394496},
    {"SF8BW250Payload30Coding46", 8, 250, 6, 30, false, 69888},
    {"SF9BW125Payload12", 9, 125, 5, 12, false, 144384},
    {"SF10BW500Payload12", 10, 500, 5, 12, false, 72192},
    {"SF11BW125Payload20", 11, 125, 5, 20, false, 659456},
    {"SF12BW125Payload12", 12, 125, 5, 12, false, 991232},
    {"SF12BW125Payload51", 12, 125, 5, 51, false, 2301952},
    {"SF12BW125Payload51Crc", 12, 125, 5, 51, true, 2465792},
    {"SF12BW500Payload53", 12, 500, 5, 53, false, 534528},
    // Low-data-rate optimisation from a 16 ms symbol on, worked out from
    // the formula: SF12 at 250 kHz takes it (58 payload symbols, not 53),
    // SF11 at 250 kHz (8 ms) does not (53, not 63).
    {"SF12BW250Payload51", 12, 250, 5, 51, false, 1150976},
    {"SF11BW250Payload51", 11, 250, 5, 51, false, 534528},
    // A payload that fits in the first 8 symbols: no negative count.
    {"SF12BW125Payload0", 12, 125, 5, 0, false, 663552},
    // The longest frame: 32 bits hold it.
    {"SF12BW125Payload255Coding48Crc", 12, 125, 8, 255, true, 14032896},
    // Rates it cannot judge.
    {"SF4", 4, 125, 5, 12, false, 0},
    {"SF13", 13, 125, 5, 12, false, 0},
    {"BW62", 7, 62, 5, 12, false, 0},
    {"BW0", 7, 0, 5, 12, false, 0},
    {"Coding44", 7, 125, 4, 12, false, 0},
    {"Coding49", 7, 125, 9, 12, false, 0},
    {"Payload256", 7, 125, 5, 256, false, 0},
};

class TimeOnAir : public ::testing::TestWithParam<airtime_case> {};

TEST_P(TimeOnAir, ToTheMicrosecond)
{
    const airtime_case &c = GetParam();
    EXPECT_EQ(lora_airtime_us(c.sf, c.bw_khz, c.coding_denominator, c.payload_bytes, c.crc), c.us);
}

INSTANTIATE_TEST_SUITE_P(, TimeOnAir, ::testing::ValuesIn(AIRTIME_CASES), row_name());

constexpr tx_rules rules(tx_region region, std::uint32_t min_hz = 0, std::uint32_t max_hz = UINT32_MAX,
                         int power_max_dbm = INT32_MAX)
{
    return {region, true, min_hz, max_hz, power_max_dbm, 0, 0};
}

constexpr tx_rules EU868 = rules(tx_region::eu868);
constexpr tx_rules US915 = rules(tx_region::us915);
constexpr tx_rules NONE = rules(tx_region::none);

constexpr char REFUSED = '-';

struct band_case {
    const char *name;
    tx_rules rules;
    std::uint32_t hz;
    unsigned bw_khz;
    char band; // its name (0 under none), or REFUSED
    int eirp_cap_cdbm;
    std::uint32_t duty_ppm;
};

const band_case BAND_CASES[] = {
    // EU868's sub-bands at their edges: an edge two rows share belongs to
    // the lower one.
    {"BelowK", EU868, 862999999, 125, REFUSED, 0, 0},
    {"LowEdgeOfK", EU868, 863000000, 125, 'K', 1615, 1000},
    {"EdgeKL", EU868, 865000000, 125, 'K', 1615, 1000},
    {"JustAboveEdgeKL", EU868, 865000001, 125, 'L', 1615, 10000},
    {"EdgeLM", EU868, 868000000, 125, 'L', 1615, 10000},
    {"JustAboveEdgeLM", EU868, 868000001, 125, 'M', 1615, 10000},
    {"RX1At868100000", EU868, 868100000, 125, 'M', 1615, 10000},
    {"HighEdgeOfM", EU868, 868600000, 125, 'M', 1615, 10000},
    {"GapAfterM", EU868, 868600001, 125, REFUSED, 0, 0},
    {"GapBeforeN", EU868, 868699999, 125, REFUSED, 0, 0},
    {"LowEdgeOfN", EU868, 868700000, 125, 'N', 1615, 1000},
    {"HighEdgeOfN", EU868, 869200000, 125, 'N', 1615, 1000},
    {"GapBeforeP", EU868, 869399999, 125, REFUSED, 0, 0},
    {"LowEdgeOfP", EU868, 869400000, 125, 'P', 2915, 100000},
    {"RX2At869525000", EU868, 869525000, 125, 'P', 2915, 100000},
    {"HighEdgeOfP", EU868, 869650000, 125, 'P', 2915, 100000},
    {"GapAfterP", EU868, 869650001, 125, REFUSED, 0, 0},
    {"LowEdgeOfR", EU868, 869700000, 125, 'R', 1615, 10000},
    {"HighEdgeOfR", EU868, 870000000, 125, 'R', 1615, 10000},
    {"AboveR", EU868, 870000001, 125, REFUSED, 0, 0},
    {"EU868At406025000", EU868, 406025000, 125, REFUSED, 0, 0},
    {"EU868At915200000", EU868, 915200000, 125, REFUSED, 0, 0},
    {"EU868At2450000000", EU868, 2450000000u, 125, REFUSED, 0, 0},
    // EU868 downlinks at 125 or 250 kHz only.
    {"EU868At250kHz", EU868, 868300000, 250, 'M', 1615, 10000},
    {"EU868At500kHz", EU868, 868100000, 500, REFUSED, 0, 0},
    {"EU868At62kHz", EU868, 869525000, 62, REFUSED, 0, 0},
    // US915: the eight downlink channels, 1 kHz either side, at 500 kHz.
    {"US915Channel0", US915, 923300000, 500, 'U', 2815, 0},
    {"US915Channel0LessOnekHz", US915, 923299000, 500, 'U', 2815, 0},
    {"US915Channel0PlusOnekHz", US915, 923301000, 500, 'U', 2815, 0},
    {"US915Channel0LessOnekHzAndOneHz", US915, 923298999, 500, REFUSED, 0, 0},
    {"US915Channel0PlusOnekHzAndOneHz", US915, 923301001, 500, REFUSED, 0, 0},
    {"US915Channel3", US915, 925100000, 500, 'U', 2815, 0},
    {"US915Channel7", US915, 927500000, 500, 'U', 2815, 0},
    {"US915BeyondChannel7", US915, 928100000, 500, REFUSED, 0, 0},
    {"US915BetweenChannels", US915, 923600000, 500, REFUSED, 0, 0},
    {"US915UplinkChannel", US915, 902300000, 500, REFUSED, 0, 0},
    {"US915At125kHz", US915, 923300000, 125, REFUSED, 0, 0},
    {"US915At868100000", US915, 868100000, 125, REFUSED, 0, 0},
    // none: anywhere, at any bandwidth, without cap or duty cycle...
    {"NoneAt406025000", NONE, 406025000, 125, 0, INT32_MAX, 0},
    {"NoneAt2450000000", NONE, 2450000000u, 62, 0, INT32_MAX, 0},
    // ... unless tx_freq_min/max say otherwise, in every region.
    {"NoneAboveTxFreqMax", rules(tx_region::none, 0, 900000000), 915200000, 125, REFUSED, 0, 0},
    {"NoneBelowTxFreqMin", rules(tx_region::none, 900000000), 868100000, 125, REFUSED, 0, 0},
    {"NoneAtTxFreqMax", rules(tx_region::none, 0, 900000000), 900000000, 125, 0, INT32_MAX, 0},
    {"EU868InsideTxFreqRange", rules(tx_region::eu868, 868000001, 868600000), 868100000, 125, 'M', 1615, 10000},
    {"EU868AboveTxFreqMax", rules(tx_region::eu868, 868000001, 868600000), 869525000, 125, REFUSED, 0, 0},
    {"EU868BelowTxFreqMin", rules(tx_region::eu868, 868200000), 868100000, 125, REFUSED, 0, 0},
    {"US915AboveTxFreqMax", rules(tx_region::us915, 0, 925000000), 925100000, 500, REFUSED, 0, 0},
};

class BandOf : public ::testing::TestWithParam<band_case> {};

TEST_P(BandOf, RangeCapAndDutyCycle)
{
    const band_case &c = GetParam();
    const tx_band *b = tx_band_of(c.rules, c.hz, c.bw_khz);
    if (c.band == REFUSED) {
        EXPECT_EQ(b, nullptr) << "band " << b->name;
        return;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, c.band);
    EXPECT_EQ(b->eirp_cap_cdbm, c.eirp_cap_cdbm);
    EXPECT_EQ(b->duty_ppm, c.duty_ppm);
    EXPECT_LE(b->low_hz, c.hz);
    EXPECT_GE(b->high_hz, c.hz);
}

INSTANTIATE_TEST_SUITE_P(, BandOf, ::testing::ValuesIn(BAND_CASES), row_name());

struct cap_case {
    const char *name;
    int band_cap_cdbm;
    int power_max_dbm; // INT32_MAX: tx_power_max not set
    int cap_dbm;
};

const cap_case CAP_CASES[] = {
    // Whole dBm, rounded down.
    {"EU868SubBand", 1615, INT32_MAX, 16},
    {"EU868SubBandP", 2915, INT32_MAX, 29},
    {"US915Channel", 2815, INT32_MAX, 28},
    {"JustBelowAWholedBm", 1699, INT32_MAX, 16},
    {"AWholedBm", 1600, INT32_MAX, 16},
    {"BelowZero", -150, INT32_MAX, -2},
    // tx_power_max lowers a cap, never raises it.
    {"TxPowerMaxLowers", 2915, 27, 27},
    {"TxPowerMaxAboveTheCap", 1615, 20, 16},
    {"TxPowerMaxAtTheWholeCap", 1615, 16, 16},
    {"TxPowerMaxZero", 2915, 0, 0},
    // No cap of the region (none): tx_power_max is the only one.
    {"NoCap", INT32_MAX, INT32_MAX, INT32_MAX},
    {"NoCapButTxPowerMax", INT32_MAX, 20, 20},
};

class EirpCap : public ::testing::TestWithParam<cap_case> {};

TEST_P(EirpCap, WholedBm)
{
    const cap_case &c = GetParam();
    const tx_band band = {'M', 868000001, 868600000, c.band_cap_cdbm, 10000};
    EXPECT_EQ(eirp_cap_dbm(rules(tx_region::eu868, 0, UINT32_MAX, c.power_max_dbm), band), c.cap_dbm);
}

INSTANTIATE_TEST_SUITE_P(, EirpCap, ::testing::ValuesIn(CAP_CASES), row_name());

// The region a receive frequency lies in, which an unset option region
// follows, at the edges of each band.
TEST(RegionOfFrequency, BandEdges)
{
    const struct {
        std::uint32_t hz;
        tx_region region;
    } rows[] = {
        {862999999, tx_region::none},  {863000000, tx_region::eu868}, {868100000, tx_region::eu868},
        {870000000, tx_region::eu868}, {870000001, tx_region::none},  {901999999, tx_region::none},
        {902000000, tx_region::us915}, {914200000, tx_region::us915}, {928000000, tx_region::us915},
        {928000001, tx_region::none},  {433175000, tx_region::none},  {0, tx_region::none},
    };
    for (const auto &r : rows)
        EXPECT_EQ(region_of_frequency(r.hz), r.region) << r.hz;
}

} // namespace
