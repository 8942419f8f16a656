// SPDX-License-Identifier: ISC
// The transmit ranges of each region and the judgement of a transmission
// against them: EU868's sub-bands with their EIRP caps and duty cycles (a
// frequency on an edge two rows share belongs to the lower row), US915's
// eight downlink channels (923.3 + 0.6 n MHz, 1 kHz either side).

#include "protocol/region.h"

#include <cstdint>
#include <iterator>

static constexpr tx_band EU868_BANDS[] = {
    {'K', 863000000, 865000000, 1615, 1000},   {'L', 865000001, 868000000, 1615, 10000},
    {'M', 868000001, 868600000, 1615, 10000},  {'N', 868700000, 869200000, 1615, 1000},
    {'P', 869400000, 869650000, 2915, 100000}, {'R', 869700000, 870000000, 1615, 10000},
};

static constexpr std::uint32_t US915_CHANNEL_HZ = 923300000;
static constexpr std::uint32_t US915_SPACING_HZ = 600000;
static constexpr std::uint32_t US915_TOLERANCE_HZ = 1000;

static constexpr tx_band us915_channel(std::uint32_t n)
{
    const std::uint32_t centre = US915_CHANNEL_HZ + n * US915_SPACING_HZ;
    return {'U', centre - US915_TOLERANCE_HZ, centre + US915_TOLERANCE_HZ, 2815, 0};
}

static constexpr tx_band US915_BANDS[] = {
    us915_channel(0), us915_channel(1), us915_channel(2), us915_channel(3),
    us915_channel(4), us915_channel(5), us915_channel(6), us915_channel(7),
};

static tx_rules rules_in_force = {tx_region::eu868, false, 0, UINT32_MAX, INT32_MAX, 0, 0};

const tx_rules &tx_rules_in_force()
{
    return rules_in_force;
}

void set_tx_rules_in_force(const tx_rules &r)
{
    rules_in_force = r;
}

tx_region region_of_frequency(std::uint32_t hz)
{
    if (hz >= 863000000 && hz <= 870000000)
        return tx_region::eu868;
    if (hz >= 902000000 && hz <= 928000000)
        return tx_region::us915;
    return tx_region::none;
}

const tx_band *region_bands(tx_region region, std::size_t *count)
{
    switch (region) {
    case tx_region::eu868:
        *count = std::size(EU868_BANDS);
        return EU868_BANDS;
    case tx_region::us915:
        *count = std::size(US915_BANDS);
        return US915_BANDS;
    case tx_region::none:
        break;
    }
    *count = 0;
    return nullptr;
}

const tx_band *tx_band_of(const tx_rules &r, std::uint32_t hz, unsigned bw_khz)
{
    // Under none, anywhere the settings leave open, without cap or duty cycle.
    static constexpr tx_band ANYWHERE = {0, 0, UINT32_MAX, INT32_MAX, 0};
    if (hz < r.freq_min_hz || hz > r.freq_max_hz)
        return nullptr;
    if (r.region == tx_region::none)
        return &ANYWHERE;
    if (r.region == tx_region::eu868 ? bw_khz != 125 && bw_khz != 250 : bw_khz != 500)
        return nullptr;
    std::size_t count = 0;
    const tx_band *bands = region_bands(r.region, &count);
    for (std::size_t i = 0; i < count; i++)
        if (hz >= bands[i].low_hz && hz <= bands[i].high_hz)
            return &bands[i];
    return nullptr;
}

int eirp_cap_dbm(const tx_rules &r, const tx_band &b)
{
    int cap = INT32_MAX;
    if (b.eirp_cap_cdbm != INT32_MAX) {
        // Whole dBm, rounded down on either side of zero.
        cap = b.eirp_cap_cdbm / 100;
        if (b.eirp_cap_cdbm % 100 < 0)
            cap--;
    }
    return r.power_max_dbm < cap ? r.power_max_dbm : cap;
}
