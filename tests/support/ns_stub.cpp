// SPDX-License-Identifier: ISC
// ns_stub: a minimal network server on 127.0.0.1 for demonstrations. It
// acknowledges each PUSH_DATA with a PUSH_ACK, answers a PULL_DATA with a
// PULL_ACK and, when a downlink is given, a PULL_RESP carrying it, and prints
// every datagram that crosses the wire (a TX_ACK included). It answers in
// the protocol version the gateway speaks (1 or 2).
//
//   ns_stub [--port N] [--downlink-base64 TEXT | --downlink-hex HEX] [--rx1]
//           [--seconds S] [--count N]
//
// The downlink is sent at once (imme) at 869.525 MHz, SF9, unless --rx1
// times it as a server does for a device's first receive window: the tmst
// of the latest uplink (rxpk) plus one second, on the uplink's frequency and
// data rate, at 14 dBm. Without an uplink before the PULL_DATA it is sent
// at once all the same.
//
// --port 0 (the default) takes an ephemeral port; the first line printed
// names the port. It exits after S seconds (default 30, at most 3600) or
// after N datagrams (default: no limit), whichever comes first.

#include "tests/support/server_stub.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int usage()
{
    std::fprintf(stderr, "usage: ns_stub [--port N] [--downlink-base64 TEXT | --downlink-hex HEX] "
                         "[--rx1] [--seconds S] [--count N]\n");
    return 2;
}

static std::string token_text(const wire_bytes &d)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x", d.size() > 1 ? d[1] : 0, d.size() > 2 ? d[2] : 0);
    return text;
}

// The gateway's answer to a PULL_RESP, in protocol version 2.
static constexpr std::uint8_t ID_TX_ACK = 5;

static void print_datagram(const char *direction, const wire_bytes &d)
{
    if (d.size() < 4) {
        std::printf("%s %zu bytes, too short: %s\n", direction, d.size(), to_hex(d).c_str());
        return;
    }
    const char *name = d[3] == ID_TX_ACK ? "TX_ACK" : identifier_name(d[3]);
    std::printf("%s %s version %u token %s", direction, name, d[0], token_text(d).c_str());
    if (d[3] == ID_PUSH_DATA || d[3] == ID_PULL_DATA || d[3] == ID_TX_ACK) {
        gateway_datagram g = parse_gateway_datagram(d);
        if (g.has_header)
            std::printf(" gateway %016llx", static_cast<unsigned long long>(g.gateway_eui));
        else
            std::printf(" short header: %s", to_hex(d).c_str());
        if (!g.json.empty())
            std::printf(" json %s", g.json.c_str());
    } else if (d.size() > 4) {
        std::printf(" json %s", std::string(d.begin() + 4, d.end()).c_str());
    }
    std::printf("\n");
}

// What a server keeps of the latest uplink to time a downlink to it.
struct uplink_seen {
    bool known = false;
    std::uint32_t tmst = 0;
    std::string freq; // MHz, the rxpk's text
    std::string datr;
};

// The text after "KEY": in `json` up to the first of `stops`; nullopt when
// the key is missing or its value empty.
static std::optional<std::string> json_value(const std::string &json, const char *key, const char *stops)
{
    std::string quoted = std::string("\"") + key + "\":";
    std::size_t at = json.find(quoted);
    if (at == std::string::npos)
        return std::nullopt;
    at += quoted.size();
    while (at < json.size() && (json[at] == ' ' || json[at] == '"'))
        ++at;
    std::size_t end = json.find_first_of(stops, at);
    if (end == std::string::npos || end == at)
        return std::nullopt;
    return json.substr(at, end - at);
}

// The first rxpk of a PUSH_DATA's JSON text, when it has a tmst, a freq and a datr.
static uplink_seen read_uplink(const std::string &json)
{
    uplink_seen u;
    if (json.find("\"rxpk\"") == std::string::npos)
        return u;
    std::optional<std::string> tmst = json_value(json, "tmst", ",}");
    std::optional<std::string> freq = json_value(json, "freq", ",}");
    std::optional<std::string> datr = json_value(json, "datr", "\"");
    if (!tmst || !freq || !datr)
        return u;
    char *end = nullptr;
    unsigned long long value = std::strtoull(tmst->c_str(), &end, 10);
    if (*end != '\0' || value > 0xffffffffULL)
        return u;
    u.known = true;
    u.tmst = static_cast<std::uint32_t>(value);
    u.freq = *freq;
    u.datr = *datr;
    return u;
}

// The txpk for the first receive window of `u`: one second after its end.
static std::string rx1_json(const uplink_seen &u, const std::string &base64, std::size_t size)
{
    std::uint32_t moment = u.tmst + 1000000U; // wraps as the tmst clock does
    return R"({"txpk":{"tmst":)" + std::to_string(moment) + R"(,"freq":)" + u.freq +
           R"(,"rfch":0,"powe":14,"modu":"LORA","datr":")" + u.datr + R"(","codr":"4/5","ipol":true,"size":)" +
           std::to_string(size) + R"(,"data":")" + base64 + R"("}})";
}

int main(int argc, char **argv)
{
    long port = 0;
    long seconds = 30;
    long count = 0;
    bool rx1 = false;
    std::optional<std::string> downlink;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && has_value)
            port = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--seconds") == 0 && has_value)
            seconds = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--count") == 0 && has_value)
            count = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--downlink-base64") == 0 && has_value)
            downlink = argv[++i];
        else if (std::strcmp(argv[i], "--downlink-hex") == 0 && has_value) {
            std::optional<wire_bytes> payload = from_hex(argv[++i]);
            if (!payload) {
                std::fprintf(stderr, "ns_stub: not hex: %s\n", argv[i]);
                return 2;
            }
            downlink = base64_encode(*payload);
        } else if (std::strcmp(argv[i], "--rx1") == 0)
            rx1 = true;
        else
            return usage();
    }
    if (port < 0 || port > 65535 || seconds <= 0 || seconds > 3600 || count < 0)
        return usage();

    setvbuf(stdout, nullptr, _IOLBF, 0);
    server_stub stub(static_cast<std::uint16_t>(port));
    if (!stub.ok())
        return 1;
    std::printf("ns_stub listening on 127.0.0.1:%u\n", stub.port());

    std::string json;
    std::size_t size = 0;
    if (downlink) {
        // The declared size is the decoded length of the base64 text.
        std::size_t digits = downlink->find_last_not_of('=') + 1;
        size = digits * 6 / 8;
        json = downlink_json(*downlink, size);
    }
    uplink_seen uplink;
    std::uint16_t resp_token = 0;
    stub.set_script([&](server_stub &s, const stub_datagram &d) {
        print_datagram("<-", d.data);
        wire_bytes ack = ack_for(d);
        if (ack.empty())
            return;
        // Answered in the version it was spoken to.
        std::uint8_t version = d.data[0] == 2 ? 2 : 1;
        ack[0] = version;
        if (d.data[3] == ID_PUSH_DATA && rx1) {
            uplink_seen u = read_uplink(parse_gateway_datagram(d.data).json);
            if (u.known)
                uplink = u;
        }
        print_datagram("->", ack);
        s.reply(d, ack);
        if (d.data[3] == ID_PULL_DATA && downlink) {
            // Version 2 gives each PULL_RESP a token of its own, which the
            // gateway's TX_ACK for it echoes.
            std::uint8_t t1 = 0, t2 = 0;
            if (version == 2) {
                ++resp_token;
                t1 = static_cast<std::uint8_t>(resp_token >> 8);
                t2 = static_cast<std::uint8_t>(resp_token & 0xff);
            }
            wire_bytes resp =
                make_pull_resp(rx1 && uplink.known ? rx1_json(uplink, *downlink, size) : json, version, t1, t2);
            print_datagram("->", resp);
            s.reply(d, resp);
        }
    });
    auto until = stub_clock::now() + std::chrono::seconds(seconds);
    stub.serve_until(until, [&] { return count > 0 && stub.received().size() >= static_cast<std::size_t>(count); });
    std::printf("ns_stub done: %zu datagrams\n", stub.received().size());
    return 0;
}
