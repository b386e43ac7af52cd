// The board kit's library, any configuration, fed any datagrams and calls in
// any order with a clock that only goes forward: no memory error, only
// well-formed datagrams out, the buffer never overrun (it is exactly as long
// as bk_init is told), the PC's data delivered in order and whole (nothing
// longer than the receive path holds), no timer that is due for ever, and a
// clock that only goes forward never counted as going back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "bk_ext.h"
#include "board_kit.h"
#include "fuzz_input.h"

namespace {

struct Board {
    bk_link link{};
    bk_config config{};
    std::vector<std::uint8_t> buffer;
    // The DATA being handed in, so a delivery can be checked against it.
    const std::uint8_t* input = nullptr;
    std::size_t input_len = 0;
    bool delivered = false;
    bool refuse = false;
    // With the extensions: a delivery may come from the keep ring, so it is
    // checked against every payload handed in under its number.
    bool extensions = false;
    std::vector<std::uint8_t> keep_ring;
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> seen;
};

void Output(void* user, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
            std::size_t body_len) {
    const auto* b = static_cast<const Board*>(user);
    if (head_len != BK_HEADER_BYTES) fuzz::Violated("a reliable datagram without its header");
    const std::uint8_t type = head[0];
    if (type != BK_CONNECT && type != BK_ACK && type != BK_DATA && type != BK_DISCONNECT && type != BK_RESEND)
        fuzz::Violated("a datagram of an unknown type");
    if (!b->extensions && type != BK_DATA && body_len != 0) fuzz::Violated("a control datagram with a body");
    if (b->extensions && (type == BK_CONNECT || type == BK_DISCONNECT) && body_len != 0) {
        std::vector<std::uint8_t> d(head, head + head_len);
        d.insert(d.end(), body, body + body_len);
        bk_ext_block block{};
        if (body_len != BK_EXT_BLOCK_BYTES || !bk_ext_decode_block(d.data(), d.size(), &block))
            fuzz::Violated("a CONNECT or DISCONNECT with a body that is no block");
    }
    if (b->extensions && (type == BK_ACK || type == BK_RESEND) && body_len != 0) {
        const bool report = body_len == BK_EXT_REPORT_BYTES && body[0] == BK_EXT_REPORT;
        const bool list = type == BK_RESEND && body_len > BK_EXT_SELECTIVE_HEAD && body[0] == BK_EXT_SELECTIVE &&
                          head_len + body_len <= BK_PC_MAX_RECEIVE;
        if (!report && !list) fuzz::Violated("an ACK or RESEND with a body that is no report or list");
    }
    if (type == BK_DATA && body_len > b->config.max_payload) fuzz::Violated("a DATA longer than max_payload");
    if (body_len > 0) {
        volatile std::uint8_t touch = body[0] ^ body[body_len - 1];  // ASan checks the body is readable
        (void)touch;
    }
}

int Deliver(void* user, const std::uint8_t* data, std::size_t len) {
    auto* b = static_cast<Board*>(user);
    if (b->input == nullptr) fuzz::Violated("a delivery outside bk_input");
    if (b->extensions) {
        const auto& payloads = b->seen[bk_expected_seq(&b->link)];
        bool known = false;
        for (const auto& p : payloads)
            known = known || (p.size() == len && (len == 0 || std::memcmp(p.data(), data, len) == 0));
        if (!known) fuzz::Violated("delivered bytes are no DATA's payload under the number expected");
        if (len + BK_HEADER_BYTES > b->config.receive_bytes)
            fuzz::Violated("a payload longer than receive_bytes delivered");
        return b->refuse ? 0 : 1;
    }
    if (b->delivered) fuzz::Violated("one DATA delivered twice");
    if (b->input_len > b->config.receive_bytes) fuzz::Violated("a datagram longer than receive_bytes delivered");
    if (b->input_len < BK_HEADER_BYTES || b->input[0] != BK_DATA || len != b->input_len - BK_HEADER_BYTES ||
        (len > 0 && std::memcmp(data, b->input + BK_HEADER_BYTES, len) != 0))
        fuzz::Violated("delivered bytes are not the DATA's payload");
    const std::uint16_t seq = static_cast<std::uint16_t>(b->input[2] << 8 | b->input[3]);
    if (seq != bk_expected_seq(&b->link)) fuzz::Violated("a DATA delivered out of order");
    if (b->refuse) return 0;
    b->delivered = true;
    return 1;
}

void Reliable(fuzz::Input& in, bool extensions) {
    Board b;
    b.extensions = extensions;
    b.config.output = Output;
    b.config.deliver = Deliver;
    b.config.output_context = &b;
    b.config.app_context = &b;
    b.config.window = static_cast<std::uint16_t>(in.Below(70));
    b.config.queue = static_cast<std::uint16_t>(in.Below(6));
    b.config.max_payload = static_cast<std::uint16_t>(1 + in.Below(40));
    b.config.block = static_cast<std::uint16_t>(in.Below(10));
    b.config.probe_ms = static_cast<std::uint16_t>(in.Below(400));
    b.config.disconnect_tries = static_cast<std::uint8_t>(in.Below(6));
    b.config.idle_probes = static_cast<std::uint8_t>(in.Below(5));
    // From what was read already, so the inputs read as they did before the floor existed.
    b.config.rto_floor_ms = static_cast<std::uint16_t>(b.config.block * 7 % 11);
    b.buffer.resize(extensions ? BK_EXT_BUFFER_BYTES(b.config.window, b.config.queue, b.config.max_payload)
                               : BK_BUFFER_BYTES(b.config.window, b.config.queue, b.config.max_payload));
    b.config.buffer = b.config.window > 0 ? b.buffer.data() : nullptr;
    b.config.buffer_bytes = b.config.window > 0 ? b.buffer.size() : 0;
    // Some receive paths hold less than the datagrams made below: those must be dropped, never cut.
    // Taken from the window so the inputs read as they did before the limit existed.
    b.config.receive_bytes = b.config.window % 2 == 0 ? BK_MAX_PC_DATAGRAM : BK_HEADER_BYTES + b.config.window;
    if (extensions) {
        b.config.extensions = 1;
        b.config.tag_seed = 0xFFFFFFF0u + b.config.block;  // across 0 within a few connections
        b.config.keep = static_cast<std::uint16_t>(b.config.queue * 3);
        b.keep_ring.resize(BK_KEEP_BYTES(b.config.keep, b.config.receive_bytes));
        b.config.keep_buffer = b.config.keep > 0 ? b.keep_ring.data() : nullptr;
        b.config.keep_bytes = b.keep_ring.size();
    }
    if (bk_init(&b.link, &b.config) != 0) return;  // an invalid config is refused, and that is all
    bk_set_probing(&b.link, in.Below(3));

    std::uint32_t now = in.U32();
    std::uint16_t stream = 0;
    for (int step = 0; step < 3000 && !in.empty(); ++step) {
        now += static_cast<std::uint32_t>(in.Below(4) == 0 ? in.Below(1000) : in.Below(3));
        switch (in.Byte() % 6) {
            case 0:
            case 1: {
                std::vector<std::uint8_t> d;
                if (in.Byte() % 8 == 0) {
                    d = in.Bytes(80);
                    // Raw bytes may make a DATA too: what it carries may be delivered.
                    if (extensions && d.size() >= BK_HEADER_BYTES && d[0] == BK_DATA)
                        b.seen[static_cast<std::uint16_t>(d[2] << 8 | d[3])].emplace_back(d.begin() + BK_HEADER_BYTES,
                                                                                          d.end());
                } else {
                    static constexpr std::uint8_t kTypes[] = {BK_CONNECT, BK_ACK, BK_DATA, BK_DISCONNECT, BK_RESEND};
                    const std::uint8_t type = kTypes[in.Byte() % 5];
                    const std::uint8_t flag = static_cast<std::uint8_t>(in.Byte() % 3);
                    const std::uint16_t base = type == BK_DATA ? bk_expected_seq(&b.link) : stream;
                    const std::uint16_t seq =
                        in.Byte() < 220 ? static_cast<std::uint16_t>(base + in.Below(100) - 70) : in.U16();
                    d = {type, flag, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
                    if (type == BK_DATA) {
                        const std::vector<std::uint8_t> payload = in.Bytes(60);
                        d.insert(d.end(), payload.begin(), payload.end());
                        if (extensions && in.Byte() % 8 == 0) d[1] = BK_FLAG_LAST;
                        if (extensions) b.seen[seq].push_back(payload);
                    }
                    // The extensions' bytes: a block naming the board's tag or not, a list, a report.
                    if (extensions && (type == BK_CONNECT || type == BK_DISCONNECT) && in.Byte() % 2 == 0) {
                        bk_ext_block block{};
                        block.role = static_cast<std::uint8_t>(1 + in.Byte() % 3);
                        block.tag = 1 + in.Below(3);
                        block.peer_tag = in.Byte() % 4 == 0 ? in.U32() : b.link.tag;
                        block.answered = in.U16();
                        block.max_datagram = static_cast<std::uint16_t>(in.Byte() % 2 ? 9000 : in.U16());
                        block.keep = static_cast<std::uint16_t>(in.Below(80));
                        std::vector<std::uint8_t> body(BK_EXT_BLOCK_BYTES);
                        bk_ext_encode_block(body.data(), &block);
                        d.insert(d.end(), body.begin(), body.end());
                    }
                    if (extensions && (type == BK_RESEND || type == BK_ACK) && in.Byte() % 2 == 0) {
                        const std::vector<std::uint8_t> list = in.Bytes(12);
                        d.push_back(type == BK_RESEND ? BK_EXT_SELECTIVE : BK_EXT_REPORT);
                        d.push_back(in.Byte() % 2);
                        d.insert(d.end(), list.begin(), list.end());
                    }
                }
                b.input = d.data();
                b.input_len = d.size();
                b.delivered = false;
                b.refuse = in.Byte() < 20;
                bk_input(&b.link, now, d.data(), d.size());
                b.input = nullptr;
                break;
            }
            case 2: {
                std::vector<std::uint8_t> data(in.Below(200), static_cast<std::uint8_t>(step));
                const std::size_t room = bk_send_room(&b.link);
                const std::size_t taken = bk_send(&b.link, now, data.data(), data.size(), in.Byte() % 2);
                if (taken > data.size() || taken > room) fuzz::Violated("bk_send took more than it had room for");
                stream = static_cast<std::uint16_t>(stream + taken / b.config.max_payload);
                break;
            }
            case 3: {
                const std::uint8_t which = in.Byte();
                if (which % 2 == 0)
                    bk_connect(&b.link, now);
                else if (which % 4 == 1)
                    bk_disconnect(&b.link, now);
                else
                    bk_receive_ready(&b.link, now);
                break;
            }
            default: {
                // The timer as firmware runs it: tick when due, and a due timer goes away once ticked.
                int due_now = 0;
                for (std::uint32_t wait = bk_next_due(&b.link, now); wait == 0; wait = bk_next_due(&b.link, now)) {
                    bk_tick(&b.link, now);
                    if (++due_now > 1000) fuzz::Violated("a timer stays due after its tick");
                }
                break;
            }
        }
        // Past the window only by the queued packets a go-back sends ahead to make the PC answer.
        if (bk_unacked(&b.link) > b.config.window + b.config.queue) fuzz::Violated("more packets in flight than fit");
        if (bk_queued(&b.link) > b.config.window + b.config.queue) fuzz::Violated("more packets queued than fit");
        if (bk_unacked(&b.link) > bk_queued(&b.link)) fuzz::Violated("in flight, and not queued");
        if (bk_link_stats(&b.link)->clock_backwards != 0) fuzz::Violated("a clock that only goes forward went back");
    }
}

void PlainOutput(void* user, const std::uint8_t*, std::size_t head_len, const std::uint8_t*, std::size_t body_len) {
    (void)user;
    if (head_len != 0 || body_len > BK_MAX_PLAIN_DATAGRAM) fuzz::Violated("a plain datagram malformed");
}

int PlainDeliver(void* user, const std::uint8_t* data, std::size_t len) {
    // This is `current` from Plain, which is refilled before each input call and so holds the very
    // bytes that were passed in.
    const auto* expect = static_cast<const std::vector<std::uint8_t>*>(user);
    if (len != expect->size() || (len > 0 && std::memcmp(data, expect->data(), len) != 0))
        fuzz::Violated("a plain datagram delivered changed");
    return 1;
}

void Plain(fuzz::Input& in) {
    std::vector<std::uint8_t> current;
    bk_plain plain;
    const std::uint16_t pause = static_cast<std::uint16_t>(in.Below(50));
    bk_plain_init(&plain, PlainOutput, nullptr, PlainDeliver, &current, pause);
    std::uint32_t now = in.U32();
    for (int step = 0; step < 2000 && !in.empty(); ++step) {
        now += static_cast<std::uint32_t>(in.Below(30));
        current = in.Bytes(100);
        if (in.Byte() % 2 == 0) {
            bk_plain_input(&plain, current.data(), current.size());
        } else {
            const std::uint32_t wait = bk_plain_next_due(&plain, now);
            const std::size_t sent = bk_plain_send(&plain, now, current.data(), current.size());
            if (wait > 0 && sent > 0) fuzz::Violated("sent during the pause");
            if (wait == 0 && sent == 0 && !current.empty()) fuzz::Violated("not sent though due");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.Byte();
    if (mode % 4 == 0)
        Plain(in);
    else
        Reliable(in, mode >= 0xF0);
    return 0;
}
