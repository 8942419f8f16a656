// SPDX-License-Identifier: ISC
// The system tests' check of the records (tests/support/json_check.h): what
// RFC 8259 allows and what it does not.

#include "tests/support/json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonCheck, TellsValidTextFromInvalid)
{
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {R"({"stat":{"lati":0.00000,"long":-33.86880,"mail":"a\"b\\c\u00ff\n","x":[true,false,null]}})", true},
        {" [ -0.0e+1 , 1E5 , 0 , \"\x7f\" , \"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\" ] ", true},
        {R"({"a":"\ud800"})", true}, // the grammar allows any four hex digits
        {"", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":1} x)", false},
        {R"({"a":"unterminated)", false},
        {"{\"a\":\"raw\ttab\"}", false},
        {"{\"a\":\"raw\nline\"}", false},
        {R"({"a":"\x41"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"lati":nan})", false},
        {R"({"lati":inf})", false},
        {R"({"lati":-inf})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":+1})", false},
        {R"({"a":.5})", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":\"\xc3\"}", false},
        {"{\"a\":\"\xc0\xaf\"}", false},         // overlong
        {"{\"a\":\"\xe0\x80\xaf\"}", false},     // overlong
        {"{\"a\":\"\xed\xa0\x80\"}", false},     // a surrogate
        {"{\"a\":\"\xf4\x90\x80\x80\"}", false}, // above U+10FFFF
        {"{\"a\":\"\xe2\x9c\"}", false},         // cut short
        {std::string("{\"a\":\"\0\"}", 8), false},
        {std::string(100, '[') + std::string(100, ']'), false}, // deeper than any record
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(!json_error(c.text), c.valid) << json_error(c.text).value_or("valid");
    }
}

} // namespace
