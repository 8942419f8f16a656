// SPDX-License-Identifier: ISC
// The replies to a PULL_DATA: judged by their 4-byte prefix, a PULL_RESP's
// size and data scraped from its text and the data decoded.

#include "protocol/downlink_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/base64.h"
#include "codec/shown_text.h"
#include "protocol/exchange.h"

// What one run prints on standard output: the parser lines of the few
// replies a real server sends, and far less than a pipe holds (64 KiB), so
// that no server can block a caller that reads the output only after the
// run, nor fill a disk.
static constexpr std::size_t STDOUT_BUDGET = 8192;

static std::size_t stdout_used;

// Prints one "parser" line while the run's budget lasts; once a line does
// not fit, nothing more is printed, so the output is always whole lines.
// The value is the server's text: on a terminal it is shown as show_text
// shows it (control bytes and bytes that are no UTF-8 as \xNN), so that no
// server can drive the terminal of an operator watching `tarnwick check`;
// into a pipe or a file it goes as it came.
static void print_parser_line(const char *key, const char *value)
{
    char shown[4 * SCRAPE_TEXT_SIZE];
    char line[sizeof shown + 32]; // the whole shown text, "parser ", the key and "\n"
    std::size_t cap = SCRAPE_TEXT_SIZE;
    if (value && stdout_is_terminal()) {
        show_text(shown, sizeof shown, value);
        value = shown;
        cap = sizeof line;
    }
    int n =
        value ? std::snprintf(line, cap, "parser %s: %s\n", key, value) : std::snprintf(line, cap, "parser %s\n", key);
    if (n < 0 || static_cast<std::size_t>(n) >= cap || stdout_used + static_cast<std::size_t>(n) > STDOUT_BUDGET) {
        stdout_used = STDOUT_BUDGET;
        return;
    }
    stdout_used += static_cast<std::size_t>(n);
    std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
}

bool scrape_json_field(const char *json, char *out, std::size_t out_size, const char *key, char *whole)
{
    char text[SCRAPE_TEXT_SIZE];
    std::size_t len = strnlen(json, sizeof text - 1);
    std::memcpy(text, json, len);
    text[len] = '\0';

    print_parser_line(key, nullptr);
    const char *match = std::strstr(text, key);
    const char *colon = match ? std::strchr(match, ':') : nullptr;
    if (colon) {
        std::size_t n = 0;
        std::size_t w = 0; // at most len - 1: the colon is never copied
        for (const char *p = colon; *p && *p != ',' && *p != '}'; ++p) {
            if (*p == ':' || *p == ' ' || *p == '"')
                continue;
            if (n + 1 < out_size)
                out[n++] = *p;
            if (whole)
                whole[w++] = *p;
        }
        out[n] = '\0';
        if (whole)
            whole[w] = '\0';
    }
    print_parser_line(key, out);
    return colon != nullptr;
}

void reset_pull_texts(pull_texts &texts)
{
    std::memset(&texts, 0, sizeof texts);
    texts.size_text[0] = '0';
}

downlink_reply take_downlink_reply(std::uint8_t *reply, std::size_t length, const std::uint8_t token[2],
                                   pull_texts &texts, int *length_out)
{
    *length_out = 0;
    if (length < REPLY_PREFIX_SIZE)
        return downlink_reply::ignored;
    if (reply[3] == PULL_ACK) {
        bool ours = reply[1] == token[0] && reply[2] == token[1];
        return ours ? downlink_reply::pull_ack : downlink_reply::out_of_sync_ack;
    }

    reply[length] = '\0';
    const char *json = reinterpret_cast<const char *>(reply + REPLY_PREFIX_SIZE);
    scrape_json_field(json, texts.size_text, SIZE_TEXT_SIZE, "size");
    char whole[SCRAPE_TEXT_SIZE];
    if (!scrape_json_field(json, texts.data_text, DATA_TEXT_SIZE, "data", whole))
        return downlink_reply::no_data;
    texts.data_length = std::strlen(whole);
    texts.data_decoded =
        b64_decode_checked(whole, static_cast<int>(texts.data_length), texts.payload, DOWNLINK_PAYLOAD_SIZE);

    if (texts.data_decoded == B64_BAD_CHAR)
        return downlink_reply::bad_character;
    // A text that fills the kept one, cut or not, is far longer than the
    // text of any LoRa frame (at most 344 characters).
    if (texts.data_length >= DATA_TEXT_SIZE - 1) {
        // With room for every text, the decoder fails only on 4k+1 characters.
        *length_out = texts.data_decoded >= 0 ? texts.data_decoded : static_cast<int>(texts.data_length / 4 * 3);
        return downlink_reply::too_long;
    }
    // A failed decode never matches: it writes nothing, whatever size says.
    if (texts.data_decoded < 0 || texts.data_decoded != std::atoi(texts.size_text))
        return downlink_reply::mismatch;
    *length_out = texts.data_decoded;
    return downlink_reply::downlink;
}
