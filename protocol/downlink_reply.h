// SPDX-License-Identifier: ISC
#pragma once
// Reading the replies to a PULL_DATA, on received bytes alone: what kind of
// reply each is, and a PULL_RESP's size and data texts and its payload.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SIZE_TEXT_SIZE = 8;
inline constexpr std::size_t DATA_TEXT_SIZE = 1024;
// The scraper reads at most the first SCRAPE_TEXT_SIZE - 1 characters of a
// text, so any value it finds fits SCRAPE_TEXT_SIZE bytes whole.
inline constexpr std::size_t SCRAPE_TEXT_SIZE = 2048;
// Room for what the longest value the scraper finds (2046 characters)
// decodes to.
inline constexpr std::size_t DOWNLINK_PAYLOAD_SIZE = 1536;
static_assert((SCRAPE_TEXT_SIZE - 2) / 4 * 3 + 2 <= DOWNLINK_PAYLOAD_SIZE);

// Copies the value after the first occurrence of `key` (a plain substring,
// no quotes) in `json` into `out`: from the first ':' after the match, ':',
// blanks and '"' are skipped, ',' or '}' ends the value, and so does the
// end of the text (its first SCRAPE_TEXT_SIZE - 1 characters); a full
// buffer (out_size - 1 characters) cuts it. `whole`, when given
// (SCRAPE_TEXT_SIZE bytes), receives the value uncut. A key that is not
// found, or not followed by ':', leaves `out` and `whole` unchanged and
// gives false. Prints the two "parser" lines on standard output, the
// second with `out`.
bool scrape_json_field(const char *json, char *out, std::size_t out_size, const char *key, char *whole = nullptr);

// The texts of one pull. They are kept from one reply to the next: a
// PULL_RESP that lacks the size key is read with the size text an earlier
// one left; one that lacks the data key keeps the data text (for the
// "parser" lines and the log) but holds no downlink.
struct pull_texts {
    char size_text[SIZE_TEXT_SIZE];
    char data_text[DATA_TEXT_SIZE]; // the data text, cut to DATA_TEXT_SIZE - 1 characters
    // The data text as its reply held it, uncut: its length, and what
    // b64_decode_checked made of it (the bytes in payload, -1 or B64_BAD_CHAR).
    std::size_t data_length;
    int data_decoded;
    std::uint8_t payload[DOWNLINK_PAYLOAD_SIZE];
};

// The start of a pull: size text "0", data text and payload cleared.
void reset_pull_texts(pull_texts &texts);

enum class downlink_reply {
    ignored,         // too short to carry an identifier
    pull_ack,        // PULL_ACK with our token
    out_of_sync_ack, // PULL_ACK with another token
    no_data,         // PULL_RESP whose text has no data key of its own: no downlink
    mismatch,        // PULL_RESP whose data does not decode to size bytes
    bad_character,   // PULL_RESP whose data holds a character outside base64
    too_long,        // PULL_RESP whose data text fills the kept text: longer than any LoRa frame
    downlink,        // PULL_RESP with a valid payload: texts.payload
};

// Judges one reply of `length` bytes, as received, and scrapes and decodes
// a PULL_RESP into `texts`. Anything that is not a PULL_ACK is taken as a
// PULL_RESP, whatever its version and token. A PULL_RESP without a data key
// of its own holds no downlink, whatever the texts kept from earlier replies
// (they are still scraped and kept). The data text is judged whole,
// as the reply held it, whatever part of it is kept: a character outside
// base64 anywhere in it makes bad_character, whatever its length. *length_out
// is the downlink's length in bytes for downlink (the payload) and too_long
// (what the whole text encodes: a text of 4k+1 characters, which does not
// decode, counts the 3k bytes of its whole groups), else 0. `reply` must
// have room for a NUL after its bytes. Never ends the process, whatever the
// bytes.
[[nodiscard]] downlink_reply take_downlink_reply(std::uint8_t *reply, std::size_t length, const std::uint8_t token[2],
                                                 pull_texts &texts, int *length_out);
