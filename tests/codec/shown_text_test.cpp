// SPDX-License-Identifier: ISC
// How text from outside is shown: control bytes and bytes that are no UTF-8
// as \xNN, valid UTF-8 as it is, and a cut that never splits an escape or a
// character.

#include "codec/shown_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char CANARY = '\xA5';

// show_text into `cap` bytes, checking that nothing past them is written and
// that the result is NUL-terminated at the length returned.
std::string shown(const char *text, std::size_t cap = 4096)
{
    std::string buf(cap + 8, CANARY);
    std::size_t len = show_text(buf.data(), cap, text);
    EXPECT_LT(len, cap);
    EXPECT_EQ(buf[len], '\0');
    EXPECT_EQ(buf.substr(cap), std::string(8, CANARY)) << "written past the capacity";
    return buf.substr(0, len);
}

TEST(ShownText, ControlBytesAndInvalidUtf8AreEscapedValidTextKept)
{
    const struct {
        const char *what;
        const char *text;
        const char *shown;
    } cases[] = {
        {"plain ASCII", "SF7 \"quoted\" \\ ~", "SF7 \"quoted\" \\ ~"},
        {"empty", "", ""},
        {"clear the screen, bell", "a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07"},
        {"CR, LF, BS, tab", "1\r2\n3\b4\t", "1\\x0d2\\x0a3\\x084\\x09"},
        {"first and last C0", "\x01|\x1f", "\\x01|\\x1f"},
        {"DEL, and the bytes around it", "~\x7f ", "~\\x7f "},
        {"raw C1, first and last", "\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
        {"C1 as UTF-8 (U+0080, U+009B, U+009F)", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        {"first two-byte character past C1 (U+00A0), e-acute", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"three and four bytes: euro, U+FFFF, U+10000, U+10FFFF",
         "\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"overlong three bytes (U+07FF), then the least valid (U+0800)", "\xe0\x9f\xbf\xe0\xa0\x80",
         "\\xe0\\x9f\\xbf\xe0\xa0\x80"},
        {"overlong four bytes (U+FFFF)", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"surrogates: first and last, and the characters beside them",
         "\xed\x9f\xbf\xed\xa0\x80\xed\xbf\xbf\xee\x80\x80", "\xed\x9f\xbf\\xed\\xa0\\x80\\xed\\xbf\\xbf\xee\x80\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead bytes that lead nothing", "\xf5\x80\xfe\xff", "\\xf5\\x80\\xfe\\xff"},
        {"lone continuation", "a\xbf", "a\\xbf"},
        {"sequence cut short by ASCII", "\xe2\x82x", "\\xe2\\x82x"},
        {"sequence cut short by the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        {"sequence cut short by a control", "\xc3\n", "\\xc3\\x0a"},
        {"sequence cut short by another lead", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(c.text), c.shown) << c.what;
}

TEST(ShownText, NullShowsAsNull)
{
    EXPECT_EQ(shown(nullptr), "(null)");
}

// Four characters per byte at most: a text of control bytes alone fills
// 4n + 1 bytes exactly.
TEST(ShownText, WorstCaseFitsFourTimesTheText)
{
    std::string controls(255, '\x1b');
    std::string want;
    for (int i = 0; i < 255; i++)
        want += "\\x1b";
    EXPECT_EQ(shown(controls.c_str(), 4 * 255 + 1), want);
}

// A full buffer cuts before the first escape or character that does not
// fit whole: "ab" then ESC (4) then e-acute (2) then euro (3).
TEST(ShownText, FullBufferCutsAtAWholeEscapeOrCharacter)
{
    const char *text = "ab\x1b\xc3\xa9\xe2\x82\xac";
    const struct {
        std::size_t cap;
        const char *shown;
    } cases[] = {
        {1, ""},
        {2, "a"},
        {3, "ab"},
        {6, "ab"},
        {7, "ab\\x1b"},
        {8, "ab\\x1b"},
        {9, "ab\\x1b\xc3\xa9"},
        {11, "ab\\x1b\xc3\xa9"},
        {12, "ab\\x1b\xc3\xa9\xe2\x82\xac"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(text, c.cap), c.shown) << "capacity " << c.cap;
}

} // namespace
