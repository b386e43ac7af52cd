// The board's side of the announced extensions, driven by scripted PC
// datagrams: the handshake's cases and the tags, selective receive and send
// under loss, duplication and reordering, the end report, longer datagrams,
// and a kit with the extensions off that sends exactly what it always sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bk_ext.h"
#include "board_kit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

constexpr std::uint32_t kSeed = 100;  // the board's first tag is 101
constexpr std::uint32_t kPcTag = 0x50C0FFEE;

Bytes Datagram(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const Bytes& body = {}) {
    Bytes d(4 + body.size());
    d[0] = type;
    d[1] = flag;
    d[2] = static_cast<std::uint8_t>(seq >> 8);
    d[3] = static_cast<std::uint8_t>(seq & 0xFF);
    std::copy(body.begin(), body.end(), d.begin() + 4);
    return d;
}

Bytes Block(std::uint8_t role, std::uint32_t tag, std::uint32_t peer, std::uint16_t answered = 0,
            std::uint16_t max_datagram = 9000, std::uint16_t keep = 64) {
    bk_ext_block b{};
    b.role = role;
    b.tag = tag;
    b.peer_tag = peer;
    b.answered = answered;
    b.max_datagram = max_datagram;
    b.keep = keep;
    Bytes out(BK_EXT_BLOCK_BYTES);
    bk_ext_encode_block(out.data(), &b);
    return out;
}

// A RESEND's selective list: the numbers past n it holds (as offsets 1, 2, ... past n).
Bytes List(const std::vector<int>& held_offsets, bool timer = false) {
    int last = 0;
    for (int o : held_offsets) last = std::max(last, o);
    Bytes out{BK_EXT_SELECTIVE, static_cast<std::uint8_t>(timer ? BK_EXT_SELECTIVE_TIMER : 0)};
    out.resize(2 + (last + 7) / 8);
    for (int o : held_offsets) out[2 + (o - 1) / 8] |= static_cast<std::uint8_t>(0x80u >> ((o - 1) % 8));
    return out;
}

// "CONNECT 0 f2 answer t101 p0 a7 m9000 k8", "RESEND 2 held+1+3", "ACK 5 report0/30", "DATA 3 f1 len10".
std::string Describe(const Bytes& d) {
    const int seq = (d[2] << 8) | d[3];
    std::string text;
    switch (d[0]) {
        case BK_CONNECT:
            text = "CONNECT";
            break;
        case BK_ACK:
            text = "ACK";
            break;
        case BK_DATA:
            text = "DATA";
            break;
        case BK_DISCONNECT:
            text = "DISCONNECT";
            break;
        case BK_RESEND:
            text = "RESEND";
            break;
        default:
            text = "?";
    }
    text += " " + std::to_string(seq);
    if (d[0] == BK_DATA) {
        // The board's mark of a connection that uses the extensions, apart from the flag.
        const unsigned mark = d[1] >> BK_EXT_MARK_SHIFT;
        text += " f" + std::to_string(d[1] & BK_EXT_FLAG_BITS);
        if (mark != 0) text += " mark" + std::to_string(mark);
        return text + " len" + std::to_string(d.size() - 4);
    }
    if (d[0] == BK_CONNECT || d[0] == BK_DISCONNECT) {
        text += " f" + std::to_string(d[1]);
        bk_ext_block b{};
        if (bk_ext_decode_block(d.data(), d.size(), &b)) {
            static const char* const kRoles[] = {"?", "request", "answer", "accept"};
            text += std::string(" ") + kRoles[b.role] + " t" + std::to_string(b.tag) + " p" +
                    std::to_string(b.peer_tag) + " a" + std::to_string(b.answered) + " m" +
                    std::to_string(b.max_datagram) + " k" + std::to_string(b.keep);
        } else if (d.size() != 4) {
            text += " len" + std::to_string(d.size());
        }
        return text;
    }
    std::uint8_t status = 0, bits = 0;
    std::uint64_t stored = 0;
    const std::uint8_t* list = nullptr;
    std::size_t list_bytes = 0;
    if (bk_ext_decode_report(d.data(), d.size(), &status, &stored)) {
        text += " report" + std::to_string(status) + "/" + std::to_string(stored);
    } else if (bk_ext_decode_selective(d.data(), d.size(), &bits, &list, &list_bytes)) {
        text += (bits & BK_EXT_SELECTIVE_TIMER) ? " timer" : "";
        text += " held";
        for (std::size_t i = 0; i < list_bytes * 8; ++i)
            if (bk_ext_list_holds(list, list_bytes, i)) text += "+" + std::to_string(i + 1);
    } else if (d.size() != 4) {
        text += " len" + std::to_string(d.size());
    }
    return text;
}

struct LinkSetup {
    bool extensions = true;
    std::uint16_t keep = 8;
    std::uint16_t window = 4;
    std::uint16_t queue = 4;
    std::uint16_t max_payload = 10;
    std::size_t receive_bytes = 64;
    std::uint32_t tag_seed = kSeed;
    std::uint16_t rto_floor_ms = 0;
};

LinkSetup Keeping(std::uint16_t keep) {
    LinkSetup s;
    s.keep = keep;
    return s;
}

// One link with everything it says and delivers recorded.
struct Board {
    bk_link link{};
    Bytes buffer, keep_buffer;
    std::vector<Bytes> sent, all;
    Bytes delivered;
    std::vector<unsigned> events;
    std::vector<std::uint64_t> file_ends;
    int answer = 1;  // what deliver returns: 1 stored, 0 refused, -1 taken but not stored

    explicit Board(const LinkSetup& s = LinkSetup{}) {
        buffer.resize(s.extensions ? BK_EXT_BUFFER_BYTES(s.window, s.queue, s.max_payload)
                                   : BK_BUFFER_BYTES(s.window, s.queue, s.max_payload));
        keep_buffer.resize(BK_KEEP_BYTES(s.keep, s.receive_bytes));
        bk_config c{};
        c.output = [](void* user, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
                      std::size_t body_len) {
            Bytes d(head, head + head_len);
            d.insert(d.end(), body, body + body_len);
            static_cast<Board*>(user)->all.push_back(d);
            static_cast<Board*>(user)->sent.push_back(std::move(d));
        };
        c.deliver = [](void* user, const std::uint8_t* data, std::size_t len) {
            auto* b = static_cast<Board*>(user);
            if (b->answer != 0) b->delivered.insert(b->delivered.end(), data, data + len);
            return b->answer;
        };
        c.event = [](void* user, unsigned event) {
            auto* b = static_cast<Board*>(user);
            b->events.push_back(event);
            if (event == BK_EVENT_FILE_END) b->file_ends.push_back(bk_file_end(&b->link, nullptr));
        };
        c.output_context = this;
        c.app_context = this;
        c.buffer = buffer.data();
        c.buffer_bytes = buffer.size();
        c.receive_bytes = s.receive_bytes;
        c.window = s.window;
        c.queue = s.queue;
        c.max_payload = s.max_payload;
        c.probe_ms = 200;
        c.disconnect_tries = 5;
        c.idle_probes = 3;
        c.extensions = s.extensions ? 1 : 0;
        c.tag_seed = s.tag_seed;
        c.rto_floor_ms = s.rto_floor_ms;
        c.keep = s.keep;
        c.keep_buffer = s.keep > 0 ? keep_buffer.data() : nullptr;
        c.keep_bytes = s.keep > 0 ? keep_buffer.size() : 0;
        EXPECT_EQ(bk_init(&link, &c), BK_INIT_OK);
    }
    Lines Take() {
        Lines lines;
        for (const auto& d : sent) lines.push_back(Describe(d));
        sent.clear();
        return lines;
    }
    Lines Input(std::uint32_t now, const Bytes& d) {
        bk_input(&link, now, d.data(), d.size());
        return Take();
    }
    Lines Tick(std::uint32_t now) {
        bk_tick(&link, now);
        return Take();
    }
    Lines Send(std::uint32_t now, std::size_t bytes, unsigned flags = 0) {
        Bytes data(bytes);
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i);
        bk_send(&link, now, data.data(), data.size(), flags);
        return Take();
    }
    // The PC opens and accepts the board's answer: the connection uses the extensions.
    void OpenExtended(std::uint16_t pc_max = 9000, std::uint16_t pc_keep = 64) {
        Input(0, Datagram(BK_CONNECT, 0, 7));
        Input(0, Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, link.tag, 0, pc_max, pc_keep)));
        ASSERT_TRUE(bk_extensions_in_use(&link));
    }
};

// DATA whose payload is one byte: its number's low byte, so order shows in what arrives.
Bytes Numbered(std::uint16_t seq, std::uint8_t flag = 0) {
    return Datagram(BK_DATA, flag, seq, {static_cast<std::uint8_t>(seq)});
}

TEST(BoardKitExt, InitChecksTheExtensionsBuffers) {
    auto output = [](void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {};
    Bytes send(BK_EXT_BUFFER_BYTES(2, 1, 2000)), keep(BK_KEEP_BYTES(4, 9000));
    struct Case {
        const char* name;
        std::function<void(bk_config&)> change;
        int result;
    };
    const Case cases[] = {
        {"valid: jumbo payload and receive buffer, a keep ring", [](bk_config&) {}, BK_INIT_OK},
        {"no keep ring", [](bk_config& c) { c.keep = 0, c.keep_buffer = nullptr, c.keep_bytes = 0; }, BK_INIT_OK},
        {"a keep ring for shorter datagrams", [](bk_config& c) { --c.keep_bytes; }, BK_INIT_SHORT_BUFFER},
        {"a keep count without its ring", [](bk_config& c) { c.keep_buffer = nullptr; }, BK_INIT_SHORT_BUFFER},
        {"a send buffer sized without the send stamps",
         [](bk_config& c) { c.buffer_bytes = BK_BUFFER_BYTES(2, 1, 2000); }, BK_INIT_SHORT_BUFFER},
        {"payload past a jumbo frame", [](bk_config& c) { c.max_payload = BK_EXT_MAX_PAYLOAD + 1; }, BK_INIT_BAD_SIZES},
        {"keep past the window's limit", [](bk_config& c) { c.keep = BK_MAX_WINDOW + 1; }, BK_INIT_BAD_SIZES},
        // Off, the extension fields are ignored and the limits are the protocol's.
        {"off: a payload above 1495", [](bk_config& c) { c.extensions = 0; }, BK_INIT_BAD_SIZES},
        {"off: a bad keep ring is not looked at",
         [](bk_config& c) { c.extensions = 0, c.max_payload = 100, c.keep_buffer = nullptr; }, BK_INIT_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bk_config c{};
        c.output = output;
        c.buffer = send.data();
        c.buffer_bytes = send.size();
        c.receive_bytes = 9000;
        c.window = 2;
        c.queue = 1;
        c.max_payload = 2000;
        c.probe_ms = 200;
        c.extensions = 1;
        c.keep = 4;
        c.keep_buffer = keep.data();
        c.keep_bytes = keep.size();
        k.change(c);
        bk_link link;
        EXPECT_EQ(bk_init(&link, &c), k.result);
    }
}

// Every case of opening and closing from the board's side: what the PC
// sends, what the board answers, whether the connection then uses the
// extensions and where the board's numbers stand.
TEST(BoardKitExt, HandshakeCases) {
    struct Step {
        Bytes in;        // from the PC; empty: the board's own action below
        int action = 0;  // 1 bk_connect, 2 bk_disconnect, 3 a tick 2 s later
        Lines out;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool in_use;
        unsigned state;
        std::uint16_t expected;  // the next number the board expects
    };
    const Bytes accept = Block(BK_EXT_ACCEPT, kPcTag, 101);
    const std::string answer7 = "CONNECT 0 f2 answer t101 p0 a7 m64 k8";
    const Case cases[] = {
        {"the PC opens: the board answers with its block, and uses it once accepted",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}}, {Datagram(BK_CONNECT, 2, 0, accept), 0, {}}},
         true,
         BK_STATE_CONNECTED,
         0},
        {"the PC of the protocol never accepts: no extensions",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}}, {Numbered(0, 1), 0, {"ACK 0"}}},
         false,
         BK_STATE_CONNECTED,
         1},
        {"an accept naming an older board tag: that PC missed the new answer, so it goes again",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 99)), 0, {answer7}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"an accept naming a board tag ahead, or one once the connection uses them, changes nothing",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 102)), 0, {}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 99)), 0, {}}},
         true,
         BK_STATE_CONNECTED,
         0},
        {"a copy of the request in a connection that uses them: same answer, counters kept",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Numbered(0, 1), 0, {"ACK 0"}},
          {Datagram(BK_CONNECT, 0, 7), 0, {answer7}}},
         true,
         BK_STATE_CONNECTED,
         1},
        {"a copy of the request before anything flowed: same answer",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}}, {Datagram(BK_CONNECT, 0, 7), 0, {answer7}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"a copy after DATA flowed without the extensions: a new connection, a new tag",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Numbered(0, 1), 0, {"ACK 0"}},
          {Datagram(BK_CONNECT, 0, 7), 0, {"CONNECT 0 f2 answer t102 p0 a7 m64 k8"}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"another request: a new connection",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Numbered(0, 1), 0, {"ACK 0"}},
          {Datagram(BK_CONNECT, 0, 9), 0, {"CONNECT 0 f2 answer t102 p0 a9 m64 k8"}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"the board opens: its request carries the block, the PC's answer names it",
         {{{}, 1, {"CONNECT 0 f0 request t101 p0 a0 m64 k8"}},
          {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ANSWER, kPcTag, 101)), 0, {}}},
         true,
         BK_STATE_CONNECTED,
         0},
        {"the board opens and repeats: the same tag, and its probe",
         {{{}, 1, {"CONNECT 0 f0 request t101 p0 a0 m64 k8"}},
          {{}, 3, {"CONNECT 0 f0 request t101 p0 a0 m64 k8", "DATA 16384 f0 len0"}}},
         false,
         BK_STATE_CONNECTING,
         0},
        {"the board opens, the PC of the protocol answers bare",
         {{{}, 1, {"CONNECT 0 f0 request t101 p0 a0 m64 k8"}}, {Datagram(BK_CONNECT, 2, 0), 0, {}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"the board opens: an answer naming an older request changes nothing",
         {{{}, 1, {"CONNECT 0 f0 request t101 p0 a0 m64 k8"}},
          {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ANSWER, kPcTag, 100)), 0, {}}},
         false,
         BK_STATE_CONNECTING,
         0},
        {"the PC closes: the answer names both tags",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 101)),
           0,
           {"DISCONNECT 0 f0 answer t101 p1354825710 a0 m64 k8"}}},
         true,
         BK_STATE_IDLE,
         0},
        {"a DISCONNECT naming another connection is a late copy",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 100)), 0, {}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag + 1, 101)), 0, {}}},
         true,
         BK_STATE_CONNECTED,
         0},
        {"the PC asks again to close the connection just closed: answered again, also from the next one",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 101)),
           0,
           {"DISCONNECT 0 f0 answer t101 p1354825710 a0 m64 k8"}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 101)),
           0,
           {"DISCONNECT 0 f0 answer t101 p1354825710 a0 m64 k8"}},
          {Datagram(BK_CONNECT, 0, 8), 0, {"CONNECT 0 f2 answer t102 p0 a8 m64 k8"}},
          {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 101)),
           0,
           {"DISCONNECT 0 f0 answer t101 p1354825710 a0 m64 k8"}}},
         false,
         BK_STATE_CONNECTED,
         0},
        {"the board closes: its request names both tags; an answer of another connection does not close it",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {{}, 2, {"DISCONNECT 0 f0 request t101 p1354825710 a0 m64 k8"}},
          {Datagram(BK_DISCONNECT, 2, 0, Block(BK_EXT_ANSWER, kPcTag, 100)), 0, {}}},
         true,
         BK_STATE_DISCONNECTING,
         0},
        {"the board closes: the PC's answer closes it",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}},
          {Datagram(BK_CONNECT, 2, 0, accept), 0, {}},
          {{}, 2, {"DISCONNECT 0 f0 request t101 p1354825710 a0 m64 k8"}},
          {Datagram(BK_DISCONNECT, 2, 0, Block(BK_EXT_ANSWER, kPcTag, 101)), 0, {}}},
         true,
         BK_STATE_IDLE,
         0},
        {"a bare DISCONNECT ends the connection as without the extensions",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}}, {Datagram(BK_DISCONNECT, 2, 3), 0, {"DISCONNECT 0 f0"}}},
         false,
         BK_STATE_IDLE,
         0},
        {"the accept was lost: a flag-3 DATA only such a PC sends tells it",
         {{Datagram(BK_CONNECT, 0, 7), 0, {answer7}}, {Numbered(0, BK_FLAG_LAST), 0, {"ACK 0 report0/1"}}},
         true,
         BK_STATE_CONNECTED,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Board b;
        std::uint32_t now = 0;
        for (const Step& s : k.steps) {
            now += 10;
            if (s.action == 1) bk_connect(&b.link, now);
            if (s.action == 2) bk_disconnect(&b.link, now);
            if (s.action == 3) {
                now += 2000;
                bk_tick(&b.link, now);
            }
            if (!s.in.empty()) bk_input(&b.link, now, s.in.data(), s.in.size());
            EXPECT_EQ(b.Take(), s.out) << Describe(s.in);
        }
        EXPECT_EQ(bk_extensions_in_use(&b.link) != 0, k.in_use);
        EXPECT_EQ(bk_state(&b.link), k.state);
        EXPECT_EQ(bk_expected_seq(&b.link), k.expected);
    }
}

TEST(BoardKitExt, TagsCountUpPerConnectionAndSkipZero) {
    LinkSetup s;
    s.tag_seed = 0xFFFFFFFEu;
    Board b(s);
    std::vector<std::uint32_t> tags;
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        b.Input(seq, Datagram(BK_CONNECT, 0, seq));
        tags.push_back(b.link.tag);
    }
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{0xFFFFFFFFu, 1u, 2u}));
}

// With the extensions off the kit says exactly what it said before them,
// whatever extension bytes the PC sends: the same script, datagram for datagram.
TEST(BoardKitExt, OffSendsTheProtocolsDatagramsOnly) {
    LinkSetup s;
    s.extensions = false;
    Board b(s);
    const std::vector<std::pair<Bytes, Lines>> script = {
        {Datagram(BK_CONNECT, 0, 7), {"CONNECT 0 f0"}},
        {Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 1)), {}},
        {Numbered(0, BK_FLAG_LAST), {}},  // flag 3 is not 1: no ACK
        {Numbered(2, 1), {"RESEND 1"}},   // past a hole: a bare RESEND, nothing kept
        {Numbered(3, 1), {}},
        {Numbered(1, 0), {}},
        {Numbered(2, 1), {"ACK 2"}},
        {Numbered(0, 1), {}},  // a duplicate: silence
        {Datagram(BK_DISCONNECT, 2, 3, Block(BK_EXT_REQUEST, kPcTag, 1)), {"DISCONNECT 0 f0"}},
    };
    for (const auto& [in, out] : script) EXPECT_EQ(b.Input(10, in), out) << Describe(in);
    b.Input(20, Datagram(BK_CONNECT, 0, 8));
    EXPECT_EQ(b.Send(20, 25, BK_PUSH), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len5"}));
    // A RESEND with a list is a bare RESEND here: the whole go-back.
    EXPECT_EQ(b.Input(30, Datagram(BK_RESEND, 0, 1, List({1}))), (Lines{"DATA 1 f0 len10", "DATA 2 f1 len5"}));
    bk_disconnect(&b.link, 40);
    bk_tick(&b.link, 1000);
    // Nothing but headers and payload: no byte of a block, list or report anywhere.
    for (const Bytes& d : b.all) {
        if (d[0] != BK_DATA) {
            EXPECT_EQ(d.size(), 4u) << Describe(d);
        }
    }
    EXPECT_EQ(b.delivered, (Bytes{0, 1, 2}));
}

// Until a PC announces the extensions the board behaves as without them:
// the same random traffic of a PC of the protocol (CONNECT and DISCONNECT
// both ways, DATA lost, copied and out of order, ACK, RESEND, sends, ticks)
// draws the same datagrams, byte for byte, from a kit with them on as from
// one with them off, apart from the block its CONNECTs carry. Each request
// of the PC's has a number of its own here: the copy of an answered one after
// data flowed is where the two differ (AfterACopyOfTheAnsweredRequestTheDataWaitsForTheAccept).
TEST(BoardKitExt, OnTowardAPcOfTheProtocolSendsWhatOffSends) {
    auto normalized = [](const std::vector<Bytes>& all) {
        std::vector<Bytes> out;
        for (const Bytes& d : all) out.push_back(d[0] == BK_CONNECT ? Bytes{BK_CONNECT} : d);
        return out;
    };
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        LinkSetup on, off;
        off.extensions = false;
        Board with(on), without(off);
        std::mt19937 random(seed);
        std::uint32_t now = 0;
        std::uint16_t next = 0;      // the PC's next DATA number
        std::uint16_t requests = 0;  // the number of the PC's next CONNECT request
        for (int step = 0; step < 3000; ++step) {
            now += random() % 4 == 0 ? random() % 300 : random() % 3;
            const unsigned what = random() % 16;
            Bytes d;
            if (what < 8) {
                const std::uint16_t seq = static_cast<std::uint16_t>(next - 3 + random() % 6);
                d = Numbered(seq, static_cast<std::uint8_t>(random() % 3));
                if (seq == next) ++next;
            } else if (what < 10) {
                d = Datagram(BK_ACK, 0, static_cast<std::uint16_t>(random() % 8));
            } else if (what < 12) {
                d = Datagram(BK_RESEND, 0, static_cast<std::uint16_t>(random() % 8));
            } else if (what == 12) {
                const bool request = random() % 2 == 0;
                d = Datagram(BK_CONNECT, request ? 0 : 2,
                             request ? requests++ : static_cast<std::uint16_t>(random() % 3));
                next = 0;
            } else if (what == 13) {
                d = Datagram(BK_DISCONNECT, 2, static_cast<std::uint16_t>(random() % 3));
            }
            const unsigned push = random() % 2 == 0 ? BK_PUSH : 0;
            const Bytes data(25, 7);
            for (Board* b : {&with, &without}) {
                if (!d.empty()) bk_input(&b->link, now, d.data(), d.size());
                if (what == 14) bk_send(&b->link, now, data.data(), data.size(), push);
                if (what == 15 && step % 5 == 0) bk_connect(&b->link, now);
                if (what == 15 && step % 5 == 1) bk_disconnect(&b->link, now);
                if (bk_next_due(&b->link, now) == 0) bk_tick(&b->link, now);
            }
        }
        EXPECT_FALSE(bk_extensions_in_use(&with.link));
        ASSERT_EQ(normalized(with.all), normalized(without.all));
        EXPECT_EQ(with.delivered, without.delivered);
    }
}

// A copy of the request the board answered, after data flowed and before
// any accept: the board starts anew (a PC that connects again looks the
// same), but a PC of version 1 whose accept was on its way and which loses
// this answer would take the DATA numbered afresh for its old connection's
// next. So they wait for the accept of the new tag, the answer going again
// meanwhile; a PC of the protocol gets them after the last repeat's wait.
TEST(BoardKitExt, AfterACopyOfTheAnsweredRequestTheDataWaitsForTheAccept) {
    const std::string answer101 = "CONNECT 0 f2 answer t101 p0 a7 m64 k8";
    const std::string answer102 = "CONNECT 0 f2 answer t102 p0 a7 m64 k8";
    // The first connection moves DATA 0 to 2; the copy comes; one packet waits.
    auto restarted = [&](Board& b) {
        EXPECT_EQ(b.Input(10, Datagram(BK_CONNECT, 0, 7)), Lines{answer101});
        EXPECT_EQ(b.Send(10, 25, BK_PUSH), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len5"}));
        EXPECT_EQ(b.Input(20, Datagram(BK_ACK, 0, 2)), Lines{});
        EXPECT_EQ(b.Input(30, Datagram(BK_CONNECT, 0, 7)), Lines{answer102});
        EXPECT_EQ(b.Send(31, 10, BK_PUSH), Lines{});
    };
    {
        SCOPED_TRACE("a PC of the protocol: three repeats a recovery wait apart, then the DATA as without them");
        Board b;
        restarted(b);
        // The first connection's round trip (10 ms) makes the wait 30 ms, doubling up to probe_ms.
        EXPECT_EQ(bk_next_due(&b.link, 31), 29u);
        for (const std::uint32_t at : {60u, 120u, 240u}) {
            EXPECT_EQ(b.Tick(at - 1), Lines{}) << at;
            EXPECT_EQ(b.Tick(at), Lines{answer102}) << at;
        }
        EXPECT_EQ(b.Tick(439), Lines{});
        EXPECT_EQ(b.Tick(440), Lines{"DATA 0 f1 len10"});
        EXPECT_FALSE(bk_extensions_in_use(&b.link));
    }
    {
        SCOPED_TRACE(
            "a PC of version 1: its accept of the old tag draws the answer at once, that of the new the DATA, marked");
        Board b;
        restarted(b);
        EXPECT_EQ(b.Input(40, Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 101))), Lines{answer102});
        // Its selective RESEND of the old connection says nothing of the new one.
        EXPECT_EQ(b.Input(41, Datagram(BK_RESEND, 0, 3, List({1}))), Lines{});
        EXPECT_FALSE(bk_extensions_in_use(&b.link));
        EXPECT_EQ(b.Input(45, Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag + 1, 102))),
                  Lines{"DATA 0 f1 mark14 len10"});
        EXPECT_TRUE(bk_extensions_in_use(&b.link));
        for (const std::string& line : b.Tick(1000)) EXPECT_EQ(line.rfind("CONNECT", 0), std::string::npos) << line;
    }
    {
        SCOPED_TRACE("the PC's DATA taken in the new connection: no more repeats, the DATA go");
        Board b;
        restarted(b);
        EXPECT_EQ(b.Input(40, Numbered(0, 1)), (Lines{"ACK 0", "DATA 0 f1 len10"}));
        for (const std::string& line : b.Tick(1000)) EXPECT_EQ(line.rfind("CONNECT", 0), std::string::npos) << line;
    }
}

TEST(BoardKitExt, SelectiveReceiveKeepsPastAHoleAndDeliversInOrder) {
    Board b;
    b.OpenExtended();
    EXPECT_EQ(b.Input(10, Numbered(0)), Lines{});
    // 1 lost: every DATA past the hole is answered with what is held.
    EXPECT_EQ(b.Input(11, Numbered(2)), Lines{"RESEND 1 held+1"});
    EXPECT_EQ(b.Input(12, Numbered(4)), Lines{"RESEND 1 held+1+3"});
    EXPECT_EQ(b.Input(13, Numbered(4)), Lines{"RESEND 1 held+1+3"});  // a copy: held once
    EXPECT_EQ(b.Input(14, Numbered(0)), Lines{"ACK 0"});              // behind: what the board has
    // 1 fills the hole: 2 joins, 3 is missing, so the ACK names 2.
    EXPECT_EQ(b.Input(15, Numbered(1)), Lines{"ACK 2"});
    EXPECT_TRUE(bk_gap_open(&b.link));
    // The timer asks with its bit set (the tail may be lost too).
    EXPECT_EQ(b.Tick(15 + 200), Lines{"RESEND 3 timer held+1"});
    EXPECT_EQ(b.Input(300, Numbered(3)), Lines{"ACK 4"});
    EXPECT_FALSE(bk_gap_open(&b.link));
    EXPECT_EQ(b.Input(301, Numbered(5, 1)), Lines{"ACK 5"});
    EXPECT_EQ(b.delivered, (Bytes{0, 1, 2, 3, 4, 5}));
}

// DATA past what the ring keeps, with nothing kept before it: the RESEND
// would be bare, a go-back of the PC's whole window, so it is asked once per
// hole (one per DATA made a PC with a 15,000-packet window send 8 million).
TEST(BoardKitExt, NothingKeptPastTheHoleAsksOncePerHole) {
    LinkSetup s;
    s.keep = 4;
    Board b(s);
    b.OpenExtended();
    EXPECT_EQ(b.Input(10, Numbered(0)), Lines{});
    // 1 to 5 lost: 6, 7 and 8 lie past the ring's 4.
    EXPECT_EQ(b.Input(11, Numbered(6)), Lines{"RESEND 1"});
    EXPECT_EQ(b.Input(12, Numbered(7)), Lines{});
    EXPECT_EQ(b.Input(13, Numbered(8)), Lines{});
    // Within the ring again: kept, and DATA past the hole say what is held
    // (one that only continues the run, as 11 after 10, is left to the next).
    EXPECT_EQ(b.Input(14, Numbered(3)), Lines{"RESEND 1 held+2"});
    EXPECT_EQ(b.Input(15, Numbered(10)), Lines{"RESEND 1 held+2"});
    EXPECT_EQ(b.Input(16, Numbered(11)), Lines{});
}

// Past a hole a DATA that only continues the run seen (the next number,
// unflagged) tells the PC nothing the next answer would not: every
// BK_EXT_QUIET_RUN-th is answered. A new hole, a flagged one, a copy or a
// packet filling an inner hole is answered at once, and every answer lists
// all that is held. (At 5 % loss, an answer to each DATA past each hole was
// a third of the transfer's time, on both ends.)
TEST(BoardKitExt, ARunPastTheHoleIsAnsweredEveryFewDatagrams) {
    struct Arrival {
        std::uint16_t seq;
        std::uint8_t flag;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;  // 0 arrived first, 1 is lost
        std::vector<std::uint16_t> answered;
    };
    const Case cases[] = {
        {"a run of 19",
         {{2, 0},
          {3, 0},
          {4, 0},
          {5, 0},
          {6, 0},
          {7, 0},
          {8, 0},
          {9, 0},
          {10, 0},
          {11, 0},
          {12, 0},
          {13, 0},
          {14, 0},
          {15, 0},
          {16, 0},
          {17, 0},
          {18, 0},
          {19, 0},
          {20, 0}},
         {2, 10, 18}},
        {"a flagged one answers and starts the count anew",
         {{2, 0}, {3, 0}, {4, 1}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}},
         {2, 4, 12}},
        {"a new hole is answered at once", {{2, 0}, {3, 0}, {5, 0}, {6, 0}, {9, 0}}, {2, 5, 9}},
        {"a copy and an inner hole's packet are answered",
         {{2, 0}, {4, 0}, {5, 0}, {5, 0}, {3, 0}, {6, 0}},
         {2, 4, 5, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Board b(Keeping(32));
        b.OpenExtended();
        b.Input(10, Numbered(0));
        std::vector<std::uint16_t> answered;
        std::vector<int> held;  // offsets past 1
        for (const Arrival& a : k.arrivals) {
            const Lines out = b.Input(11, Numbered(a.seq, a.flag));
            if (std::find(held.begin(), held.end(), a.seq - 1) == held.end()) held.push_back(a.seq - 1);
            if (out.empty()) continue;
            ASSERT_EQ(out.size(), 1u);
            answered.push_back(a.seq);
            std::sort(held.begin(), held.end());
            std::string want = "RESEND 1 held";
            for (int h : held) want += "+" + std::to_string(h);
            EXPECT_EQ(out[0], want);
        }
        EXPECT_EQ(answered, k.answered);
        // The hole fills: what joins up is delivered once, in order, and the ACK names the newest of it.
        std::uint16_t newest = 1;
        while (std::find(held.begin(), held.end(), newest) != held.end()) ++newest;
        EXPECT_EQ(b.Input(12, Numbered(1)), Lines{"ACK " + std::to_string(newest)});
        Bytes want;
        for (std::uint16_t i = 0; i <= newest; ++i) want.push_back(static_cast<std::uint8_t>(i));
        EXPECT_EQ(b.delivered, want);
    }
}

// A RESEND is never longer than the PC takes: what is held past its list's
// last byte goes unsaid (counted as not held), and with no room at all the
// RESEND goes bare.
TEST(BoardKitExt, TheListStaysWithinThePcsLongestDatagram) {
    struct Case {
        std::uint16_t pc_max;
        Lines out;
    };
    for (const Case& k : {Case{7, {"RESEND 0 held+1", "RESEND 0 held+1"}}, Case{6, {"RESEND 0", "RESEND 0"}},
                          Case{9000, {"RESEND 0 held+1", "RESEND 0 held+1+12"}}}) {
        SCOPED_TRACE(k.pc_max);
        LinkSetup s;
        s.keep = 16;
        s.window = 16;
        Board b(s);
        b.OpenExtended(k.pc_max);
        Lines out = b.Input(1, Numbered(1));
        const Lines more = b.Input(2, Numbered(12));
        out.insert(out.end(), more.begin(), more.end());
        EXPECT_EQ(out, k.out);
        for (const Bytes& d : b.all) EXPECT_LE(d.size(), std::max<std::size_t>(k.pc_max, 28));
    }
}

// Whatever the order, copies and losses of a path, the board delivers each
// packet once and in order, and the PC's resends (played from the board's
// RESENDs, as a selective sender resends) complete the transfer.
TEST(BoardKitExt, SelectiveReceiveUnderLossDuplicationAndReordering) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        LinkSetup s;
        s.keep = 16;
        Board b(s);
        b.OpenExtended();
        bk_set_probing(&b.link, BK_PROBE_EXPECTING);
        constexpr std::uint16_t kCount = 300, kWindow = 16;
        std::vector<Bytes> path;  // datagrams on their way, taken in random order
        std::uint16_t next = 0, acked = 0;
        std::uint32_t now = 0;
        auto put = [&](std::uint16_t seq) {
            if (random() % 10 == 0) return;  // lost
            const std::uint8_t flag = seq + 1 == kCount ? BK_FLAG_LAST : (seq % 4 == 3 ? 1 : 0);
            path.push_back(Numbered(seq, flag));
            if (random() % 10 == 0) path.push_back(Numbered(seq, flag));  // copied
        };
        for (int round = 0; round < 20000 && acked < kCount; ++round) {
            while (next < kCount && next < acked + kWindow) put(next++);
            now += 1;
            Lines answers;
            if (!path.empty()) {
                const std::size_t i = random() % std::min<std::size_t>(path.size(), 3);  // reordered a little
                const Bytes d = path[i];
                path.erase(path.begin() + static_cast<long>(i));
                bk_input(&b.link, now, d.data(), d.size());
            } else {
                now += 200;
                bk_tick(&b.link, now);
            }
            for (const Bytes& a : b.sent) {
                const std::uint16_t seq = static_cast<std::uint16_t>((a[2] << 8) | a[3]);
                if (a[0] == BK_ACK && seq + 1 > acked) acked = static_cast<std::uint16_t>(seq + 1);
                if (a[0] != BK_RESEND) continue;
                if (seq > acked) acked = seq;
                // The sender's rule, simply: resend what is not held (a real one resends less).
                std::uint8_t bits = 0;
                const std::uint8_t* list = nullptr;
                std::size_t list_bytes = 0;
                const bool selective = bk_ext_decode_selective(a.data(), a.size(), &bits, &list, &list_bytes);
                if (random() % 2 == 0 && !(selective && (bits & BK_EXT_SELECTIVE_TIMER))) continue;
                for (std::uint16_t n = seq; n < next; ++n)
                    if (!selective || n == seq || !bk_ext_list_holds(list, list_bytes, n - seq - 1u)) put(n);
            }
            b.sent.clear();
        }
        ASSERT_EQ(b.delivered.size(), kCount);
        for (std::uint16_t i = 0; i < kCount; ++i) ASSERT_EQ(b.delivered[i], static_cast<std::uint8_t>(i)) << i;
        EXPECT_EQ(b.file_ends, (std::vector<std::uint64_t>{kCount}));
    }
}

TEST(BoardKitExt, SelectiveSendResendsOnlyWhatIsPresumedLost) {
    LinkSetup s;
    s.window = 8;
    Board b(s);
    b.OpenExtended();
    b.Send(10, 60, BK_PUSH);  // DATA 0 to 5, the last flagged
    // The PC holds 2 and 3 past its hole at 1: 1 went before them, 4 and 5 after.
    EXPECT_EQ(b.Input(20, Datagram(BK_RESEND, 0, 1, List({1, 2}))), Lines{"DATA 1 f0 mark13 len10"});
    EXPECT_EQ(bk_unacked(&b.link), 5u);
    // 4 arrives past the hole, still before the resent 1: nothing more goes.
    EXPECT_EQ(b.Input(21, Datagram(BK_RESEND, 0, 1, List({1, 2, 3}))), Lines{});
    // 5 is held and 4 is not, sent before 5: lost.
    EXPECT_EQ(b.Input(22, Datagram(BK_RESEND, 0, 1, List({1, 2, 4}))), Lines{"DATA 4 f0 mark13 len10"});
    // The PC's timer asks: every unmarked packet goes.
    EXPECT_EQ(b.Input(23, Datagram(BK_RESEND, 0, 1, List({2}, true))),
              (Lines{"DATA 1 f0 mark13 len10", "DATA 2 f0 mark13 len10", "DATA 4 f0 mark13 len10",
                     "DATA 5 f1 mark13 len10"}));
    // A list that marks nothing says what a bare RESEND says.
    EXPECT_EQ(b.Input(24, Datagram(BK_RESEND, 0, 1, Bytes{BK_EXT_SELECTIVE, 0, 0, 0})),
              (Lines{"DATA 1 f0 mark13 len10", "DATA 2 f0 mark13 len10", "DATA 3 f0 mark13 len10",
                     "DATA 4 f0 mark13 len10", "DATA 5 f1 mark13 len10"}));
    // A bare RESEND stays the go-back of everything from its number.
    EXPECT_EQ(b.Input(24, Datagram(BK_RESEND, 0, 3)),
              (Lines{"DATA 3 f0 mark13 len10", "DATA 4 f0 mark13 len10", "DATA 5 f1 mark13 len10"}));
    EXPECT_EQ(b.Input(25, Datagram(BK_ACK, 0, 5)), Lines{});
    EXPECT_EQ(bk_unacked(&b.link), 0u);
}

// The board sends to a PC over a path that loses, copies and reorders
// datagrams both ways: to one that keeps what arrives past a hole and answers
// every DATA as the extensions say, and to one of the protocol (the same
// loss, so the go-back's copies are the measure). Everything arrives once and
// in order and the board's queue empties; the selective sender sends fewer
// copies.
std::size_t SendThroughALossyPath(std::uint32_t seed, bool selective) {
    constexpr std::size_t kPackets = 400;
    constexpr std::uint16_t kPcKeep = 64;
    std::mt19937 random(seed);
    LinkSetup s;
    s.window = 16;
    s.keep = 0;
    Board b(s);
    if (selective) {
        b.OpenExtended(9000, kPcKeep);
    } else {
        b.Input(0, Datagram(BK_CONNECT, 0, 7));
    }
    Bytes data(kPackets * 10);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + seed);
    std::size_t offset = 0;
    std::vector<Bytes> to_pc, to_board;
    // The PC: what it expects, what it keeps past the hole, what it received in order.
    std::uint16_t expected = 0;
    std::vector<std::pair<std::uint16_t, Bytes>> held;
    Bytes received;
    auto carry = [&](std::vector<Bytes>& path, const Bytes& d) {
        if (random() % 10 == 0) return;
        path.push_back(d);
        if (random() % 20 == 0) path.push_back(d);
    };
    auto take = [&](std::vector<Bytes>& path) {
        const std::size_t i = random() % 5 == 0 ? random() % std::min<std::size_t>(path.size(), 3) : 0;
        Bytes d = path[i];
        path.erase(path.begin() + static_cast<long>(i));
        return d;
    };
    auto pc_answers = [&](const Bytes& d) {
        const std::uint16_t seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
        const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - expected));
        if (diff == 0) {
            received.insert(received.end(), d.begin() + 4, d.end());
            ++expected;
            bool joined = false;
            for (auto it = held.begin(); it != held.end();) {
                if (it->first != expected) {
                    ++it;
                    continue;
                }
                received.insert(received.end(), it->second.begin(), it->second.end());
                ++expected;
                joined = true;
                held.erase(it);
                it = held.begin();
            }
            if (d[1] == 1 || joined) carry(to_board, Datagram(BK_ACK, 0, static_cast<std::uint16_t>(expected - 1)));
        } else if (diff > 0 && !selective) {
            carry(to_board, Datagram(BK_RESEND, 0, expected));
        } else if (diff > 0) {
            const bool known = std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.first == seq; });
            if (diff <= kPcKeep && !known) held.emplace_back(seq, Bytes(d.begin() + 4, d.end()));
            std::vector<int> offsets;
            for (const auto& h : held) offsets.push_back(static_cast<std::uint16_t>(h.first - expected));
            carry(to_board, Datagram(BK_RESEND, 0, expected, List(offsets)));
        } else if (selective) {
            carry(to_board, Datagram(BK_ACK, 0, static_cast<std::uint16_t>(expected - 1)));
        }
    };
    std::uint32_t now = 1;
    std::size_t data_sent = 0;
    for (int round = 0; round < 200000 && (received.size() < data.size() || bk_queued(&b.link) > 0); ++round) {
        if (offset < data.size()) {
            const std::size_t n = std::min(bk_send_room(&b.link), data.size() - offset);
            offset += bk_send(&b.link, now, data.data() + offset, n, offset + n == data.size() ? BK_PUSH : 0);
        }
        for (const Bytes& d : b.sent) {
            if (d[0] == BK_DATA) ++data_sent;
            carry(to_pc, d);
        }
        b.sent.clear();
        if (!to_pc.empty() && (to_board.empty() || random() % 2 == 0)) {
            pc_answers(take(to_pc));
        } else if (!to_board.empty()) {
            const Bytes d = take(to_board);
            bk_input(&b.link, now, d.data(), d.size());
        } else {
            const std::uint32_t wait = bk_next_due(&b.link, now);
            EXPECT_NE(wait, BK_NO_TIMER) << "stalled with " << bk_queued(&b.link) << " queued";
            if (wait == BK_NO_TIMER) break;
            now += wait;
            bk_tick(&b.link, now);
        }
        ++now;
    }
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_EQ(bk_queued(&b.link), 0u);
    return data_sent;
}

TEST(BoardKitExt, SelectiveSendUnderLossDuplicationAndReordering) {
    std::size_t selective = 0, go_back = 0;
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        selective += SendThroughALossyPath(seed, true);
        go_back += SendThroughALossyPath(seed, false);
    }
    EXPECT_LT(selective * 2, go_back) << selective << " DATA sent selectively, " << go_back << " with go-back";
}

TEST(BoardKitExt, TheSendTimerResendsTheOldestFlagged) {
    LinkSetup s;
    s.window = 8;
    Board b(s);
    b.OpenExtended();
    b.Send(10, 40, BK_PUSH);  // DATA 0 to 3
    // Unanswered for the recovery wait: only the oldest goes, flagged, since the PC answers every DATA.
    EXPECT_EQ(b.Tick(10 + 200), Lines{"DATA 0 f1 mark13 len10"});
    EXPECT_EQ(b.Input(211, Datagram(BK_ACK, 0, 1)), Lines{});  // it had 0 and 1: 2 is missing
    EXPECT_EQ(b.Tick(211 + 400), Lines{"DATA 2 f1 mark13 len10"});
    EXPECT_EQ(b.Input(612, Datagram(BK_ACK, 0, 3)), Lines{});
    EXPECT_EQ(bk_unacked(&b.link), 0u);
}

// On a LAN the recovery wait is the floor. A timer that runs out early on a
// connection using the extensions resends the oldest packet, not a window, so
// its floor is lower there: a lost resend, ACK or last packet with the window
// full waited 5 ms, a hundred round trips of the benchmark's link, and such
// waits were a third of the board→PC time at 5 % loss. A PC of the protocol
// keeps the 5 ms, and a firmware's own floor stands.
TEST(BoardKitExt, ALanWaitsTheShorterFloorOnlyWithTheExtensions) {
    struct Case {
        const char* name;
        bool accepted;  // the PC announced the extensions too
        std::uint16_t floor_ms;
        std::uint32_t wait;
        bool then_plain = false;  // then a new connection whose PC announces nothing
    };
    const Case cases[] = {
        {"with the extensions", true, 0, BK_EXT_RTO_FLOOR_MS},
        {"toward a PC of the protocol", false, 0, BK_RTO_FLOOR_MS},
        {"the firmware's floor, with the extensions", true, 4, 4},
        {"a PC of the protocol after a connection with them", true, 0, BK_RTO_FLOOR_MS, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LinkSetup s;
        s.rto_floor_ms = k.floor_ms;
        Board b(s);
        if (k.accepted) {
            b.OpenExtended();
        } else {
            b.Input(0, Datagram(BK_CONNECT, 0, 7));
            ASSERT_FALSE(bk_extensions_in_use(&b.link));
        }
        b.Take();
        // The board's DATA carry its tag's mark (tag 101) once the PC uses the extensions.
        const std::string mark = k.accepted ? " mark13" : "";
        // Answered at once: the round trip is timed as 0 ms.
        EXPECT_EQ(b.Send(10, 1, BK_PUSH), Lines{"DATA 0 f1" + mark + " len1"});
        b.Input(10, Datagram(BK_ACK, 0, 0));
        if (k.then_plain) {
            b.Input(15, Datagram(BK_CONNECT, 0, 9));
            ASSERT_FALSE(bk_extensions_in_use(&b.link));
            b.Take();
            EXPECT_EQ(b.Send(20, 1, BK_PUSH), Lines{"DATA 0 f1 len1"});
            EXPECT_EQ(bk_next_due(&b.link, 20), k.wait);
            continue;
        }
        // The next one is lost: the timer resends it after the floor, not before.
        EXPECT_EQ(b.Send(20, 1, BK_PUSH), Lines{"DATA 1 f1" + mark + " len1"});
        EXPECT_EQ(bk_next_due(&b.link, 20), k.wait);
        EXPECT_EQ(b.Tick(20 + k.wait - 1), Lines{});
        const Lines resent = b.Tick(20 + k.wait);
        ASSERT_FALSE(resent.empty());
        EXPECT_EQ(resent[0], "DATA 1 f1" + mark + " len1");
    }
}

// The round trip from a hole's first RESEND to its packet: the lists the
// DATA past the hole draw meanwhile resend nothing the PC resent after what
// they hold, so they leave the timing standing (without it the benchmark's
// board stayed untimed, and one timer before the first sample waited probe_ms).
// Only the timer's ask is ambiguous.
TEST(BoardKitExt, TheLinkIsTimedFromAHolesFirstAskDespiteTheListsAfterIt) {
    struct Case {
        const char* name;
        bool timer_asks;  // the gap timer asks before the packet comes
        std::uint32_t samples;
        std::uint32_t wait;  // the gap timer's wait for 3, still missing
    };
    const Case cases[] = {
        {"lists drawn by DATA past the hole", false, 1, 3},  // 1 ms timed: 1 + 4 x 0.5
        {"the timer asked: either ask's answer", true, 0, 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Board b(Keeping(32));
        b.OpenExtended();
        b.Input(10, Numbered(0));
        EXPECT_EQ(b.Input(10, Numbered(2)), Lines{"RESEND 1 held+1"});
        EXPECT_EQ(b.Input(10, Numbered(4)), Lines{"RESEND 1 held+1+3"});
        EXPECT_EQ(b.Input(10, Numbered(5, 1)), Lines{"RESEND 1 held+1+3+4"});
        if (k.timer_asks) {
            EXPECT_EQ(b.Tick(10 + 200), Lines{"RESEND 1 timer held+1+3+4"});
        }
        const std::uint32_t filled = k.timer_asks ? 211 : 11;
        EXPECT_EQ(b.Input(filled, Numbered(1)), Lines{"ACK 2"});
        EXPECT_EQ(bk_link_stats(&b.link)->rtt_samples, k.samples);
        EXPECT_EQ(bk_next_due(&b.link, filled), k.wait);
    }
}

TEST(BoardKitExt, EndReportCountsWhatWasStoredAndRidesOnEveryAnswer) {
    Board b;
    b.OpenExtended();
    EXPECT_EQ(b.Input(10, Datagram(BK_DATA, 0, 0, Bytes(7))), Lines{});
    EXPECT_EQ(b.Input(11, Datagram(BK_DATA, BK_FLAG_LAST, 1, Bytes(5))), Lines{"ACK 1 report0/12"});
    EXPECT_EQ(b.file_ends, (std::vector<std::uint64_t>{12}));
    // The ACK may be lost: the probe and a duplicate's answer carry the report too.
    EXPECT_EQ(b.Tick(11 + 200), Lines{"RESEND 2 report0/12"});
    EXPECT_EQ(b.Input(300, Datagram(BK_DATA, BK_FLAG_LAST, 1, Bytes(5))), Lines{"ACK 1 report0/12"});
    // The next file: counted afresh; bytes taken but not stored make it short.
    EXPECT_EQ(b.Input(301, Datagram(BK_DATA, 0, 2, Bytes(4))), Lines{});
    b.answer = -1;
    EXPECT_EQ(b.Input(302, Datagram(BK_DATA, 1, 3, Bytes(6))), Lines{"ACK 3"});  // a later DATA ended the report
    b.answer = 1;
    EXPECT_EQ(b.Input(303, Datagram(BK_DATA, BK_FLAG_LAST, 4, Bytes(3))), Lines{"ACK 4 report1/7"});
    int short_write = 0;
    EXPECT_EQ(bk_file_end(&b.link, &short_write), 7u);
    EXPECT_EQ(short_write, 1);
    // A flag-3 DATA kept past a hole ends the file when the hole fills.
    EXPECT_EQ(b.Input(304, Datagram(BK_DATA, BK_FLAG_LAST, 6, Bytes(2))), Lines{"RESEND 5 held+1"});
    EXPECT_EQ(b.Input(305, Datagram(BK_DATA, 0, 5, Bytes(9))), Lines{"ACK 6 report0/11"});
    EXPECT_EQ(b.file_ends, (std::vector<std::uint64_t>{12, 7, 11}));
}

TEST(BoardKitExt, DatagramsAsLongAsThePcAnnounced) {
    LinkSetup s;
    s.max_payload = 8996;
    s.receive_bytes = 9000;
    s.keep = 2;
    struct Case {
        const char* name;
        std::uint16_t pc_max;  // 0: the PC of the protocol, no accept
        std::uint16_t limit;
    };
    const Case cases[] = {{"a jumbo PC", 9000, 8996}, {"a PC that takes 3000", 3000, 2996}, {"no accept", 0, 1495}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Board b(s);
        b.Input(0, Datagram(BK_CONNECT, 0, 7));
        EXPECT_EQ(bk_payload_limit(&b.link), 1495);
        if (k.pc_max > 0) b.Input(0, Datagram(BK_CONNECT, 2, 0, Block(BK_EXT_ACCEPT, kPcTag, 101, 0, k.pc_max, 8)));
        EXPECT_EQ(bk_payload_limit(&b.link), k.limit);
        EXPECT_EQ(bk_send_room(&b.link), std::size_t{8} * k.limit);
        b.Send(1, 9000, BK_PUSH);
        for (const Bytes& d : b.sent) EXPECT_LE(d.size(), k.limit + 4u);
        EXPECT_EQ(b.sent.front().size(), k.limit + 4u);
        // What it takes: a jumbo DATA whole.
        EXPECT_EQ(b.Input(2, Datagram(BK_DATA, 1, 0, Bytes(8996, 0x5A))), Lines{"ACK 0"});
        EXPECT_EQ(b.delivered.size(), 8996u);
    }
}

}  // namespace
