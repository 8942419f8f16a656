// SPDX-License-Identifier: ISC
// Loopback stand-ins for two kinds of network server, and the wire helpers
// of protocol version 2 and of the downlink files.

#include "tests/support/network_servers.h"
#include "tests/support/time_on_air.h"

#include <algorithm>
#include <regex>

using namespace std::chrono_literals;

wire_bytes ack_in_version(const stub_datagram &d, std::uint8_t version)
{
    wire_bytes ack = ack_for(d);
    // ack_for leaves anything it does not acknowledge empty; only byte 0, the version, is
    // rewritten.
    if (!ack.empty())
        ack[0] = version;
    return ack;
}

wire_bytes ack_echoing_version(const stub_datagram &d)
{
    // Guards d.data[0] on an empty datagram.
    return d.data.empty() ? wire_bytes{} : ack_in_version(d, d.data[0]);
}

std::optional<std::uint32_t> rxpk_tmst(const stub_datagram &d)
{
    // Anchored: it matches only when tmst is the first member of the first rxpk, with no spaces,
    // as the gateway writes it.
    static const std::regex tmst(R"re(^\{"rxpk":\[\{"tmst":(\d+),)re");
    std::string json = parse_gateway_datagram(d.data).json;
    std::smatch m;
    if (!std::regex_search(json, m, tmst))
        return std::nullopt;
    unsigned long long value = std::stoull(m[1].str());
    // Values past 32 bits give nullopt rather than wrapping.
    if (value > 0xffffffffull)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

wire_bytes expected_tx_ack(wire_token token, std::uint64_t eui, const std::string &code)
{
    wire_bytes out = {2, token.first, token.second, TX_ACK_IDENTIFIER};
    // Most significant byte first: 0x0102030405060708 gives 01 02 03 04 05 06 07 08.
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<std::uint8_t>(eui >> (56 - 8 * i)));
    std::string json = R"({"txpk_ack":{"error":")" + code + R"("}})";
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

void set_member(txpk_members &m, const std::string &key, const std::string &json_value)
{
    // Only the first member with that key is replaced, in place, so the order on the wire is kept.
    auto it = std::find_if(m.begin(), m.end(), [&](const auto &p) { return p.first == key; });
    if (it != m.end())
        it->second = json_value;
    else
        m.emplace_back(key, json_value);
}

void erase_member(txpk_members &m, const std::string &key)
{
    // Removes every member with that key.
    std::erase_if(m, [&](const auto &p) { return p.first == key; });
}

std::string txpk_json(const txpk_members &m)
{
    std::string text = R"({"txpk":{)";
    // Appended piece by piece: g++ 12's -Wrestrict misjudges "literal" +
    // std::string in Release builds.
    for (std::size_t i = 0; i < m.size(); i++) {
        if (i)
            text += ',';
        text += quoted(m[i].first);
        text += ':';
        // Values go in as raw JSON text and keys unescaped: {{"imme","true"},{"size","3"}} gives
        // {"txpk":{"imme":true,"size":3}}.
        text += m[i].second;
    }
    text += "}}";
    return text;
}

std::string quoted(const std::string &s)
{
    std::string q = "\"";
    q += s;
    q += '"';
    return q;
}

network_server::network_server(server_style style) : style_(style)
{
    // The script captures this, which is why the class cannot be copied.
    stub_.set_script([this](server_stub &stub, const stub_datagram &d) { take(stub, d); });
}

std::chrono::milliseconds network_server::rx_delay(rx_slot slot, bool join_accept) const
{
    if (slot == rx_slot::class_c)
        return 0ms;
    // Holding: 5 s for every RX1; prompt: 5 s for join-accepts, 1 s for data. RX2 adds one second,
    // so a prompt data RX2 is 2000 ms.
    std::chrono::milliseconds rx1 = style_ == server_style::holding ? 5000ms : join_accept ? 5000ms : 1000ms;
    return slot == rx_slot::rx1 ? rx1 : rx1 + 1000ms;
}

txpk_members network_server::members(const downlink_order &order, const downlink_moment &moment) const
{
    const bool class_c = order.slot == rx_slot::class_c;
    const bool rx1 = order.slot == rx_slot::rx1;
    // Frequencies as servers that keep them in binary floating point print them.
    const std::string rx2_freq = "869.5250244140625";
    txpk_members m;
    if (style_ == server_style::holding) {
        // Class C is sent at once and carries no tmst.
        m = {{"imme", class_c ? "true" : "false"}};
        if (!class_c)
            m.emplace_back("tmst", std::to_string(moment.tmst));
        m.insert(m.end(), {{"freq", rx1 ? "868.1" : rx2_freq},
                           {"rfch", "0"},
                           {"powe", rx1 ? "16" : "27"},
                           {"ant", "0"},
                           {"brd", "0"},
                           {"modu", quoted("LORA")},
                           {"datr", quoted(rx1 ? "SF7BW125" : "SF9BW125")},
                           {"codr", quoted("4/5")},
                           {"ipol", "true"},
                           {"prea", "8"}});
    } else {
        // The prompt style puts rfch, powe, ant and brd before tmst.
        m = {{"imme", class_c ? "true" : "false"}, {"rfch", "0"}, {"powe", "14"}, {"ant", "0"}, {"brd", "0"}};
        if (!class_c)
            m.emplace_back("tmst", std::to_string(moment.tmst));
        m.insert(m.end(), {{"freq", rx1 ? "868.0999755859375" : rx2_freq},
                           {"modu", quoted("LORA")},
                           {"datr", quoted(rx1 ? "SF7BW125" : "SF12BW125")},
                           {"codr", quoted("4/5")},
                           {"ipol", "true"}});
    }
    m.emplace_back("size", std::to_string(order.payload.size()));
    m.emplace_back("data", quoted(base64_encode(order.payload)));
    // The row's edit runs last, so it may replace or erase any member, size and data included.
    if (order.edit)
        order.edit(m, moment);
    return m;
}

void network_server::take(server_stub &stub, const stub_datagram &d)
{
    // Shorter than the 4-byte header: no acknowledgement and nothing recorded.
    if (d.data.size() < 4)
        return;
    const std::uint8_t identifier = d.data[3];
    if (identifier == TX_ACK_IDENTIFIER) {
        // Counted for tests and for the version-2 rule on send time below.
        tx_acks_++;
        return;
    }
    if (identifier == ID_PUSH_DATA) {
        // A PUSH_DATA without a leading rxpk tmst, such as a stat report, keeps the earlier
        // uplink; a newer one replaces an unused one.
        if (std::optional<std::uint32_t> tmst = rxpk_tmst(d)) {
            uplink_ = downlink_moment{*tmst, *tmst};
            uplink_arrival_ = d.arrival;
        }
        stub.reply(d, ack_echoing_version(d));
        return;
    }
    if (identifier != ID_PULL_DATA)
        return;
    stub.reply(d, ack_echoing_version(d));
    // One downlink per uplink: an order waits for an uplink, and the uplink is used up here.
    if (!uplink_ || orders_.empty())
        return;
    downlink_order order = std::move(orders_.front());
    orders_.pop_front();
    downlink_moment moment = *uplink_;
    uplink_.reset();
    auto delay = rx_delay(order.slot, order.join_accept);
    // Milliseconds to microseconds, wrapping as uint32: uplink_tmst 4294000000 plus 5000 ms gives
    // 4032704.
    moment.tmst = moment.uplink_tmst + static_cast<std::uint32_t>(delay.count() * 1000);

    const std::uint8_t version = d.data[0];
    stub_clock::time_point send_at = d.arrival;
    // Holding RX1 goes at 5000 - 800 = 4200 ms after the uplink, RX2 at 5200; class C, and version
    // 2 after a TX_ACK, go when the PULL_DATA came.
    if (style_ == server_style::prompt)
        send_at = uplink_arrival_ + 300ms;
    else if (order.slot != rx_slot::class_c && !(version == 2 && tx_acks_ > 0))
        send_at = uplink_arrival_ + delay - 800ms;
    // A PULL_DATA arriving after the planned time is answered at once, since a reply cannot be
    // held a negative time.
    send_at = std::max(send_at, d.arrival);

    served_downlink sent;
    sent.moment = moment;
    // XOR with nonzero masks makes each byte differ from the PULL_DATA's token.
    sent.token = {static_cast<std::uint8_t>(d.data[1] ^ 0xa5), static_cast<std::uint8_t>(d.data[2] ^ 0x5a)};
    sent.json = txpk_json(members(order, moment));
    sent.planned = std::chrono::duration_cast<std::chrono::milliseconds>(send_at - uplink_arrival_);
    stub.reply(d, make_pull_resp(sent.json, version, sent.token.first, sent.token.second),
               std::chrono::duration_cast<std::chrono::milliseconds>(send_at - d.arrival));
    // Recorded when scheduled, before the held reply goes out.
    downlinks_.push_back(std::move(sent));
}

std::string dltx_text(const std::string &base64, std::size_t size, const dltx_fields &f)
{
    std::string text = "data=" + base64 + "\nsize=" + std::to_string(size) + "\nfreq=" + std::to_string(f.freq) +
                       "\ndatr=" + f.datr + "\nsf=" + std::to_string(f.sf) + "\nbw=" + std::to_string(f.bw) +
                       "\ncodr=" + f.codr + "\n";
    if (f.powe)
        text += "powe=" + std::to_string(*f.powe) + "\n";
    text += "ipol=" + std::to_string(f.ipol) + "\nncrc=" + std::to_string(f.ncrc) + "\nimme=" + std::to_string(f.imme) +
            "\n";
    if (f.tmst)
        text += "tmst=" + std::to_string(*f.tmst) + "\n";
    if (f.delay_us)
        text += "delay_us=" + std::to_string(*f.delay_us) + "\n";
    // A codr such as "4/5" gives denominator 5; any codr not three characters long gives 0.
    unsigned denominator = f.codr.size() == 3 ? static_cast<unsigned>(f.codr[2] - '0') : 0;
    // A given airtime_us is written as is; otherwise it is computed, the CRC flag being ncrc == 0.
    text += "airtime_us=" +
            std::to_string(f.airtime_us.value_or(
                lora_time_on_air_us(f.sf, f.bw, denominator, static_cast<unsigned>(size), f.ncrc == 0))) +
            "\n";
    return text;
}
