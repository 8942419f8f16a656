// SPDX-License-Identifier: ISC
#pragma once
// Text from outside (a server's reply, the configuration) as it is shown to
// a person: on a terminal or in the system log, a byte of such text must not
// move the cursor, clear the screen, set a window title or start a line of
// its own. show_text writes control bytes (C0, DEL, and C1 whether raw,
// 0x80-0x9f, or encoded as U+0080-U+009F, C2 80..C2 9F) and every byte that
// is not part of valid UTF-8 as \xNN, lower-case hex, one escape per byte;
// valid UTF-8 text is kept as it is.

#include <cstddef>

// Length (2 to 4) of the valid UTF-8 sequence of a character from U+00A0 up
// that starts at `s`, or 0 when none starts there: an ASCII byte, a byte
// that leads no sequence, a sequence cut short, an overlong form, a
// surrogate, a value above U+10FFFF or a C1 control. Reads no further than
// the first byte that does not continue the sequence (a NUL ends it).
[[nodiscard]] int utf8_shown_length(const unsigned char *s);

// Writes `text` as it is shown into `out` (capacity `cap`, at least 1),
// NUL-terminated, and returns the length written. Each escape takes four
// characters, so 4 * strlen(text) + 1 bytes always hold the whole text. A
// text that does not fit is cut before the first character or escape that
// would not fit whole: never inside one. A null text shows as "(null)".
std::size_t show_text(char *out, std::size_t cap, const char *text);

// Whether this run's standard output is a terminal: decided at the first
// call, so every line of a run is shown the same way.
[[nodiscard]] bool stdout_is_terminal();
