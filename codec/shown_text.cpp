// SPDX-License-Identifier: ISC
// Control bytes and bytes that are not UTF-8 shown as \xNN.

#include "codec/shown_text.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

int utf8_shown_length(const unsigned char *s)
{
    unsigned c = s[0];
    if (c < 0xc2 || c > 0xf4)
        return 0;
    int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    std::uint32_t v = c & (0x7fu >> n);
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (s[i] & 0x3f);
    }
    // The least value each length may encode (anything less is an overlong
    // form; for two bytes, U+0080-U+009F are the C1 controls).
    static constexpr std::uint32_t LEAST[] = {0, 0, 0xa0, 0x800, 0x10000};
    if (v < LEAST[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    return n;
}

std::size_t show_text(char *out, std::size_t cap, const char *text)
{
    static const char HEX[] = "0123456789abcdef";
    if (!text)
        text = "(null)";
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t len = 0;
    while (*s) {
        std::size_t n = 1;
        bool plain = *s >= 0x20 && *s < 0x7f;
        if (*s >= 0x80) {
            int seq = utf8_shown_length(s);
            plain = seq > 0;
            n = plain ? static_cast<std::size_t>(seq) : 1;
        }
        std::size_t width = plain ? n : 4;
        if (len + width + 1 > cap)
            break;
        if (plain) {
            std::memcpy(out + len, s, n);
        } else {
            out[len] = '\\';
            out[len + 1] = 'x';
            out[len + 2] = HEX[*s >> 4];
            out[len + 3] = HEX[*s & 15];
        }
        len += width;
        s += n;
    }
    out[len] = '\0';
    return len;
}

bool stdout_is_terminal()
{
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return terminal == 1;
}
