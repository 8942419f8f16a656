// SPDX-License-Identifier: ISC
#pragma once
// Where the radio may transmit: the region's ranges, their EIRP caps and duty
// cycles, narrowed by the settings.

#include <cstddef>
#include <cstdint>

enum class tx_region { none, eu868, us915 };

// One range the radio may transmit in.
struct tx_band {
    char name;              // EU868 sub-band letter ('K'...'R'), 'U' for a US915 channel, 0 none
    std::uint32_t low_hz;   // inclusive
    std::uint32_t high_hz;  // inclusive
    int eirp_cap_cdbm;      // EIRP cap in hundredths of a dBm (1615 = 16.15 dBm); INT32_MAX: none
    std::uint32_t duty_ppm; // duty cycle in parts per million of an hour (1000 = 0.1 %); 0: none
};

// The region in force from the settings (option region, else from
// rx_frequency), and the limits the settings add to it.
struct tx_rules {
    tx_region region;
    bool region_from_option;   // false: derived from rx_frequency
    std::uint32_t freq_min_hz; // tx_freq_min where set, else 0
    std::uint32_t freq_max_hz; // tx_freq_max where set, else UINT32_MAX
    int power_max_dbm;         // tx_power_max where set, else INT32_MAX
    int antenna_gain_dbi;      // 0..20, default 0
    std::uint32_t dwell_ms;    // 0: no limit
};

// The rules of this run, filled by convert_settings (through
// set_tx_rules_in_force). Before that: EU868 as derived from the default
// rx_frequency, with no limit of the settings.
[[nodiscard]] const tx_rules &tx_rules_in_force();
void set_tx_rules_in_force(const tx_rules &r);

// The region a receive frequency lies in: 863-870 MHz EU868, 902-928 MHz
// US915, anything else none. Also the region's receive band, which `check`
// holds rx_frequency against.
[[nodiscard]] tx_region region_of_frequency(std::uint32_t hz);

// The region's transmit ranges, in order of frequency (*count of them); null
// and 0 under none.
[[nodiscard]] const tx_band *region_bands(tx_region region, std::size_t *count);

// The band of a transmission at `hz` with bandwidth `bw_khz` under the rules,
// or null when the region does not allow it there (frequency outside every
// range or outside tx_freq_min/max, or a bandwidth the region does not allow
// there). Under none: a band with no cap/duty (name 0) unless tx_freq_min/max
// exclude it.
[[nodiscard]] const tx_band *tx_band_of(const tx_rules &r, std::uint32_t hz, unsigned bw_khz);

// The EIRP cap in whole dBm (rounded down) for that band under the rules: the
// band's cap lowered by tx_power_max, never raised; INT32_MAX when there is none.
[[nodiscard]] int eirp_cap_dbm(const tx_rules &r, const tx_band &b);
