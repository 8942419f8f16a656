// SPDX-License-Identifier: ISC
// The loopback network-server stand-in and its wire helpers.

#include "tests/support/server_stub.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>

// Any identifier other than the five named ones gives "unknown".
const char *identifier_name(std::uint8_t identifier)
{
    switch (identifier) {
    case ID_PUSH_DATA:
        return "PUSH_DATA";
    case ID_PUSH_ACK:
        return "PUSH_ACK";
    case ID_PULL_DATA:
        return "PULL_DATA";
    case ID_PULL_RESP:
        return "PULL_RESP";
    case ID_PULL_ACK:
        return "PULL_ACK";
    default:
        return "unknown";
    }
}

// Fills in as much as the datagram holds: byte 0 is the version, bytes 1 and 2 the token, byte 3
// the identifier. Only at 12 bytes or more are the 8 gateway bytes and the JSON read, and
// has_header set. So a 4-byte ack parses with has_header false, and exactly 12 bytes gives
// has_header true with empty JSON.
gateway_datagram parse_gateway_datagram(const wire_bytes &data)
{
    gateway_datagram d;
    if (data.size() >= 1)
        d.version = data[0];
    if (data.size() >= 3) {
        d.token[0] = data[1];
        d.token[1] = data[2];
    }
    if (data.size() >= 4)
        d.identifier = data[3];
    if (data.size() < 12)
        return d;
    d.has_header = true;
    // Big-endian: bytes 01 02 .. 08 at offsets 4..11 give 0x0102030405060708.
    for (std::size_t i = 4; i < 12; ++i)
        d.gateway_eui = (d.gateway_eui << 8) | data[i];
    d.json.assign(data.begin() + 12, data.end());
    return d;
}

std::optional<std::string> tx_ack_code(const stub_datagram &d)
{
    // The whole body must be exactly this one-member object, with a code of capitals and
    // underscores only; any extra whitespace or member fails the match.
    static const std::regex code(R"re(^\{"txpk_ack":\{"error":"([A-Z_]+)"\}\}$)re");
    gateway_datagram g = parse_gateway_datagram(d.data);
    // Datagrams without a full 12-byte header, or with an identifier other than 5, are not
    // considered at all.
    if (!g.has_header || g.identifier != 5)
        return std::nullopt;
    std::smatch m;
    // A body that fails the match is still reported, prefixed "(malformed) ", so a test comparing
    // codes sees it instead of losing it.
    return std::regex_match(g.json, m, code) ? m[1].str() : "(malformed) " + g.json;
}

// Codes come out in arrival order; datagrams for which tx_ack_code gives nullopt leave no entry.
std::vector<std::string> tx_ack_codes(const std::vector<stub_datagram> &datagrams)
{
    std::vector<std::string> codes;
    for (const stub_datagram &d : datagrams)
        if (std::optional<std::string> code = tx_ack_code(d))
            codes.push_back(*code);
    return codes;
}

wire_token token_of(const stub_datagram &d)
{
    // A datagram too short to hold both token bytes yields a value-initialised token.
    if (d.data.size() < 3)
        return {};
    return {d.data[1], d.data[2]};
}

wire_bytes make_ack(std::uint8_t version, std::uint8_t token1, std::uint8_t token2, std::uint8_t identifier)
{
    return {version, token1, token2, identifier};
}

// Only PUSH_DATA and PULL_DATA get an answer: version 1, the datagram's own token, and the
// matching ack identifier. An empty result means no ack is due, which the scripts below rely on.
wire_bytes ack_for(const stub_datagram &d)
{
    if (d.data.size() < 4)
        return {};
    if (d.data[3] == ID_PUSH_DATA)
        return make_ack(1, d.data[1], d.data[2], ID_PUSH_ACK);
    if (d.data[3] == ID_PULL_DATA)
        return make_ack(1, d.data[1], d.data[2], ID_PULL_ACK);
    return {};
}

wire_bytes make_pull_resp(std::string_view json, std::uint8_t version, std::uint8_t token1, std::uint8_t token2)
{
    // Sized once: growing a 4-byte vector trips g++ 12's -Warray-bounds at -O2.
    wire_bytes out(4 + json.size());
    // The header is four bytes, with no gateway EUI, and the JSON follows directly at offset 4.
    out[0] = version;
    out[1] = token1;
    out[2] = token2;
    out[3] = ID_PULL_RESP;
    std::copy(json.begin(), json.end(), out.begin() + 4);
    return out;
}

std::string downlink_json(std::string_view base64, std::size_t size)
{
    // The size is the raw payload length, not the base64 length: a 5-byte payload encodes to 8
    // characters but gives "size":5.
    return R"({"txpk":{"imme":true,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA",)"
           R"("datr":"SF9BW125","codr":"4/5","ipol":true,"size":)" +
           std::to_string(size) + R"(,"data":")" + std::string(base64) + R"("}})";
}

std::string downlink_json(const wire_bytes &payload)
{
    return downlink_json(base64_encode(payload), payload.size());
}

// Removes only the first "imme":true and its trailing comma, so downlink_json's output becomes
// {"txpk":{"freq":869.525,...}}.
std::string without_moment(std::string json)
{
    const std::string imme = R"("imme":true,)";
    std::size_t at = json.find(imme);
    if (at != std::string::npos)
        json.erase(at, imme.size());
    return json;
}

// Each 3 bytes become 4 characters, and a short final group is padded with '='. For example, the
// single byte 0x4d gives group 0x4d0000, whose indices 19 and 16 map to 'T' and 'Q', so the output
// is "TQ==".
std::string base64_encode(const wire_bytes &data)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < data.size())
            group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            group |= data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

// Lowercase, two digits per byte, no separators; to_hex({0x0a, 0xff}) is "0aff".
std::string to_hex(const wire_bytes &data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Spaces are skipped only between pairs, never inside one. "0a 1B" gives {0x0a, 0x1b}, while "0
// a", "0a1" and any non-hex digit give nullopt. Empty text gives an empty vector.
std::optional<wire_bytes> from_hex(std::string_view text)
{
    wire_bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            return std::nullopt;
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

wire_bytes to_bytes(std::string_view text)
{
    return wire_bytes(text.begin(), text.end());
}

std::string to_text(const wire_bytes &data)
{
    return std::string(data.begin(), data.end());
}

std::string numbered_payload(int n, std::size_t body)
{
    // Appended piece by piece: g++ 12's -Wrestrict misjudges "literal" +
    // std::string in Release builds.
    std::string tag = "<";
    tag += std::to_string(n);
    tag += '>';
    std::string text = tag;
    // For n = 3 and body 2 the result is "<3>dd<3>": the filler letter is 'a' + n % 26, and the
    // tag at both ends lets a test tell payloads apart.
    text.append(body, static_cast<char>('a' + n % 26));
    text += tag;
    return text;
}

server_stub::server_stub(std::uint16_t port, const char *address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only addresses whose first octet is 127 are accepted. Any other address returns before a
    // socket is opened.
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "server stub: %s is not a loopback address\n", address);
        return;
    }
    // Non-blocking, so service() can drain the queue and stop once nothing is waiting.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        std::perror("server stub: socket");
        return;
    }
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("server stub: bind");
        close(fd_);
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks a port; getsockname reads it back so port_ holds the real one.
    port_ = ntohs(addr.sin_port);
}

server_stub::~server_stub()
{
    if (fd_ >= 0)
        close(fd_);
}

// Only queues the reply to the sender's address. It goes out later, in send_due, once its due time
// has passed.
void server_stub::reply(const stub_datagram &to, wire_bytes data, std::chrono::milliseconds delay)
{
    pending_.push_back({stub_clock::now() + delay, to.from, std::move(data)});
}

void server_stub::send_due(stub_clock::time_point now)
{
    // In order of due time; replies due at the same time keep their order.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const pending_reply &a, const pending_reply &b) { return a.due < b.due; });
    std::size_t sent = 0;
    // Because the queue is sorted, the first reply not yet due ends the loop. A failed sendto is
    // reported on stderr, and that reply is dropped like a sent one.
    while (sent < pending_.size() && pending_[sent].due <= now) {
        const pending_reply &r = pending_[sent];
        if (sendto(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<const sockaddr *>(&r.to), sizeof r.to) < 0)
            std::perror("server stub: sendto");
        ++sent;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void server_stub::service()
{
    if (fd_ < 0)
        return;
    // Bounded: a sender cannot keep this loop going for ever.
    for (int i = 0; i < 10000; ++i) {
        std::uint8_t buf[65536];
        stub_datagram d;
        socklen_t len = sizeof d.from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        d.arrival = stub_clock::now();
        d.data.assign(buf, buf + n);
        received_.push_back(d);
        // The script gets the stored copy, so replies it queues address that datagram's sender.
        if (script_)
            script_(*this, received_.back());
    }
    send_due(stub_clock::now());
}

std::optional<stub_clock::time_point> server_stub::next_due() const
{
    if (pending_.empty())
        return std::nullopt;
    // The queue is sorted only inside send_due, so the earliest due time is searched for here.
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const pending_reply &a, const pending_reply &b) { return a.due < b.due; });
    return first->due;
}

void server_stub::serve_until(stub_clock::time_point until, const std::function<bool()> &stop)
{
    // Each wait ends at the first of: a datagram arriving, the earliest pending reply falling due,
    // or `until`. stop is checked after every service pass.
    for (;;) {
        service();
        if (stop && stop())
            return;
        auto now = stub_clock::now();
        if (now >= until)
            return;
        auto wake = until;
        if (auto due = next_due(); due && *due < wake)
            wake = *due;
        // Rounded up to whole milliseconds so poll never wakes just before a reply is due and
        // spins; a past wake time is clamped to 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(0, wait)));
    }
}

std::vector<stub_datagram> server_stub::take_received()
{
    // received_ keeps every datagram, and taken_ marks how far earlier calls read, so each call
    // returns only those that arrived since.
    std::vector<stub_datagram> out(received_.begin() + static_cast<std::ptrdiff_t>(taken_), received_.end());
    taken_ = received_.size();
    return out;
}

server_stub::script ack_everything()
{
    return [](server_stub &stub, const stub_datagram &d) {
        wire_bytes ack = ack_for(d);
        if (!ack.empty())
            stub.reply(d, ack);
    };
}

server_stub::script ack_and_send_downlink(std::string json)
{
    // Every PUSH_DATA and PULL_DATA is acked, and each PULL_DATA is also answered with a PULL_RESP
    // carrying `json`. The ack is queued first, so when due times are equal the stable sort sends
    // it first. d.data[3] is readable because a non-empty ack means at least 4 bytes.
    return [json = std::move(json)](server_stub &stub, const stub_datagram &d) {
        wire_bytes ack = ack_for(d);
        if (ack.empty())
            return;
        stub.reply(d, ack);
        if (d.data[3] == ID_PULL_DATA)
            stub.reply(d, make_pull_resp(json));
    };
}
