// SPDX-License-Identifier: ISC
#pragma once
// /var/iot, the directory this program shares with the radio side. It is
// opened once a run, never through a symbolic link, and every file there
// (the payload, dltx, dldata, pull_data, the temporary files, the sweep) is
// reached relative to that descriptor: until something creates /var/iot, any
// local user may create it in /var (/tmp on OpenWrt), and a link planted
// there must lead nowhere.

// The descriptor of /var/iot, or -1 (with errno set) when it is missing, a
// symbolic link or no directory; the first call decides for the whole run.
[[nodiscard]] int iot_dir();
