// The library's C interface as firmware uses it: what it takes, what it sends
// for each datagram and timer, and the parts board-sim does not exercise
// (refusing data, sending from an event, the clock wrapping, a receive-only
// board, the plain mode's pacing). The protocol decisions themselves are
// table-tested through board-sim's engine (tests/unit/board_sim_engine_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_kit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Builds the four-byte header, type, flag and the number with its high byte first, followed by the
// payload. Number 32767 becomes 0x7F, 0xFF.
Bytes Datagram(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const Bytes& payload = {}) {
    Bytes d(4 + payload.size());
    d[0] = type;
    d[1] = flag;
    d[2] = static_cast<std::uint8_t>(seq >> 8);
    d[3] = static_cast<std::uint8_t>(seq & 0xFF);
    std::copy(payload.begin(), payload.end(), d.begin() + 4);
    return d;
}

// "DATA 3 f1 len10", "ACK 2", ... like the engine tests.
std::string Describe(const Bytes& d) {
    if (d.size() < 4) return "short";
    const int seq = (d[2] << 8) | d[3];
    std::string name = "?";
    switch (d[0]) {
        case BK_CONNECT:
            name = "CONNECT";
            break;
        case BK_ACK:
            name = "ACK";
            break;
        case BK_DATA:
            name = "DATA";
            break;
        case BK_DISCONNECT:
            name = "DISCONNECT";
            break;
        case BK_RESEND:
            name = "RESEND";
            break;
    }
    std::string text = name + " " + std::to_string(seq);
    // Flag and length are shown for DATA only, so an expectation such as "ACK 2" says nothing
    // about the flag byte of that answer.
    if (d[0] == BK_DATA) text += " f" + std::to_string(d[1]) + " len" + std::to_string(d.size() - 4);
    return text;
}

// One link with everything it says and delivers recorded.
struct Board {
    // The link holds this object's address as its user pointer and the address of its buffer, so a
    // Board must not be copied or moved after construction.
    bk_link link{};
    Bytes buffer;
    std::vector<Bytes> sent;
    Bytes delivered;
    std::vector<unsigned> events;
    bool refuse = false;                             // the application has no room
    std::function<void(Board&, unsigned)> on_event;  // what the application does on an event

    explicit Board(std::uint16_t window = 4, std::uint16_t max_payload = 10, std::uint16_t queue = 1,
                   std::size_t receive_bytes = BK_MAX_PC_DATAGRAM) {
        buffer.resize(BK_BUFFER_BYTES(window, queue, max_payload));
        bk_config c{};
        c.output = [](void* user, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
                      std::size_t body_len) {
            Bytes d(head, head + head_len);
            d.insert(d.end(), body, body + body_len);
            static_cast<Board*>(user)->sent.push_back(std::move(d));
        };
        c.deliver = [](void* user, const std::uint8_t* data, std::size_t len) {
            auto* b = static_cast<Board*>(user);
            if (b->refuse) return 0;
            b->delivered.insert(b->delivered.end(), data, data + len);
            return 1;
        };
        c.event = [](void* user, unsigned event) {
            auto* b = static_cast<Board*>(user);
            b->events.push_back(event);
            if (b->on_event) b->on_event(*b, event);
        };
        c.output_context = this;
        c.app_context = this;
        c.buffer = window > 0 ? buffer.data() : nullptr;
        c.buffer_bytes = window > 0 ? buffer.size() : 0;
        c.receive_bytes = receive_bytes;
        c.window = window;
        c.queue = queue;
        c.max_payload = max_payload;
        c.probe_ms = 200;
        c.disconnect_tries = 5;
        c.idle_probes = 3;
        EXPECT_EQ(bk_init(&link, &c), 0);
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
    Lines Send(std::uint32_t now, std::size_t bytes, unsigned flags, std::size_t* taken = nullptr) {
        Bytes data(bytes);
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i);
        const std::size_t n = bk_send(&link, now, data.data(), data.size(), flags);
        if (taken) *taken = n;
        return Take();
    }
};

TEST(BoardKit, InitRefusesWhatCannotWork) {
    std::uint8_t buffer[BK_BUFFER_BYTES(2, 1, 10)];
    auto output = [](void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {};
    struct Case {
        const char* name;
        std::function<void(bk_config&)> change;
        int result;
    };
    const Case cases[] = {
        {"valid", [](bk_config&) {}, BK_INIT_OK},
        {"receive only: no buffer, window 0",
         [](bk_config& c) {
             c.window = 0;
             c.buffer = nullptr;
             c.buffer_bytes = 0;
         },
         BK_INIT_OK},
        {"a buffer larger than needed", [](bk_config& c) { c.queue = 0; }, BK_INIT_OK},
        {"a receive buffer larger than the PC's datagrams", [](bk_config& c) { c.receive_bytes = 9000; }, BK_INIT_OK},
        {"a receive buffer of a header alone", [](bk_config& c) { c.receive_bytes = BK_HEADER_BYTES; }, BK_INIT_OK},
        {"no output", [](bk_config& c) { c.output = nullptr; }, BK_INIT_NO_OUTPUT},
        {"a window without a buffer", [](bk_config& c) { c.buffer = nullptr; }, BK_INIT_SHORT_BUFFER},
        {"a buffer without its length", [](bk_config& c) { c.buffer_bytes = 0; }, BK_INIT_SHORT_BUFFER},
        // Sized for the payloads alone, as a port did: each slot's 4 bytes
        // of length and flag would have run 12 bytes past its end.
        {"a buffer without the 4 bytes a slot",
         [](bk_config& c) { c.buffer_bytes = (c.window + c.queue) * std::size_t{c.max_payload}; },
         BK_INIT_SHORT_BUFFER},
        {"a buffer one byte short", [](bk_config& c) { --c.buffer_bytes; }, BK_INIT_SHORT_BUFFER},
        {"a buffer for a smaller window", [](bk_config& c) { c.window = 3; }, BK_INIT_SHORT_BUFFER},
        {"a buffer for shorter packets", [](bk_config& c) { c.max_payload = 11; }, BK_INIT_SHORT_BUFFER},
        {"window past a quarter of the numbers", [](bk_config& c) { c.window = BK_MAX_WINDOW + 1; }, BK_INIT_BAD_SIZES},
        {"window and queue past half the numbers", [](bk_config& c) { c.queue = BK_MAX_QUEUE + 1; }, BK_INIT_BAD_SIZES},
        {"payload the PC cannot read", [](bk_config& c) { c.max_payload = BK_MAX_PAYLOAD + 1; }, BK_INIT_BAD_SIZES},
        {"no payload", [](bk_config& c) { c.max_payload = 0; }, BK_INIT_BAD_SIZES},
        {"no probe interval", [](bk_config& c) { c.probe_ms = 0; }, BK_INIT_BAD_SIZES},
        {"no receive buffer", [](bk_config& c) { c.receive_bytes = 0; }, BK_INIT_BAD_SIZES},
        {"a receive buffer shorter than a header", [](bk_config& c) { c.receive_bytes = BK_HEADER_BYTES - 1; },
         BK_INIT_BAD_SIZES},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bk_config c{};
        c.output = output;
        c.buffer = buffer;
        c.buffer_bytes = sizeof buffer;
        c.receive_bytes = BK_MAX_PC_DATAGRAM;
        c.window = 2;
        c.queue = 1;
        c.max_payload = 10;
        c.probe_ms = 200;
        k.change(c);
        bk_link link;
        EXPECT_EQ(bk_init(&link, &c), k.result);
    }
}

// The buffer exactly as BK_BUFFER_BYTES sizes it, with guard bytes behind:
// filled and emptied round the ring with packets of every length, the link
// writes nothing past its end.
TEST(BoardKit, SendWritesNothingPastTheBufferItWasGiven) {
    constexpr std::uint16_t kWindow = 3, kQueue = 2, kPayload = 7;
    constexpr std::size_t kBytes = BK_BUFFER_BYTES(kWindow, kQueue, kPayload);
    constexpr std::uint8_t kGuard = 0xA5;
    Bytes memory(kBytes + 64, kGuard);
    std::fill(memory.begin(), memory.begin() + kBytes, 0);
    bk_config c{};
    c.output = [](void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {};
    c.buffer = memory.data();
    c.buffer_bytes = kBytes;
    c.receive_bytes = BK_MAX_PC_DATAGRAM;
    c.window = kWindow;
    c.queue = kQueue;
    c.max_payload = kPayload;
    c.probe_ms = 200;
    bk_link link{};
    ASSERT_EQ(bk_init(&link, &c), BK_INIT_OK);
    const Bytes connect = Datagram(BK_CONNECT, 0, 0);
    bk_input(&link, 0, connect.data(), connect.size());
    const Bytes data(100, 0x3C);
    std::uint16_t acked = 0;
    for (std::uint32_t round = 0; round < 20; ++round) {
        while (bk_send_room(&link) > 0) bk_send(&link, round, data.data(), 1 + round % kPayload, BK_PUSH);
        EXPECT_EQ(bk_queued(&link), kWindow + kQueue);
        acked = static_cast<std::uint16_t>(acked + bk_unacked(&link));
        const Bytes ack = Datagram(BK_ACK, 0, static_cast<std::uint16_t>(acked - 1));
        bk_input(&link, round, ack.data(), ack.size());
    }
    EXPECT_TRUE(std::all_of(memory.begin() + kBytes, memory.end(), [](std::uint8_t v) { return v == kGuard; }))
        << "written past the buffer";
}

// A firmware passes its network driver to output and its own state to
// deliver and event: each callback gets the pointer meant for it.
TEST(BoardKit, OutputAndApplicationCallbacksGetTheirOwnContexts) {
    struct Driver {
        int sent = 0;
    } driver;
    struct App {
        Bytes stored;
        std::vector<unsigned> events;
    } app;
    bk_config c{};
    c.output = [](void* context, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {
        ++static_cast<Driver*>(context)->sent;
    };
    c.output_context = &driver;
    c.deliver = [](void* context, const std::uint8_t* data, std::size_t len) {
        auto* a = static_cast<App*>(context);
        a->stored.insert(a->stored.end(), data, data + len);
        return 1;
    };
    c.event = [](void* context, unsigned event) { static_cast<App*>(context)->events.push_back(event); };
    c.app_context = &app;
    c.receive_bytes = BK_MAX_PC_DATAGRAM;
    c.max_payload = 10;
    c.probe_ms = 200;
    bk_link link{};
    ASSERT_EQ(bk_init(&link, &c), BK_INIT_OK);
    for (const Bytes& d : {Datagram(BK_CONNECT, 0, 0), Datagram(BK_DATA, 1, 0, {4, 2})})
        bk_input(&link, 0, d.data(), d.size());
    EXPECT_EQ(driver.sent, 2) << "CONNECT and ACK, through the driver's context";
    EXPECT_EQ(app.stored, (Bytes{4, 2}));
    EXPECT_EQ(app.events, std::vector<unsigned>{BK_EVENT_CONNECTED});
}

// A firmware that receives into 1,028 bytes (1,024 payload bytes and the
// header) and hands in each datagram's true length: the PC's longer DATA is
// dropped unread and counted, not delivered cut and acknowledged as whole.
TEST(BoardKit, ADatagramLongerThanTheReceiveBufferIsDroppedAndCountedNeverDeliveredCut) {
    Board b(/*window=*/4, /*max_payload=*/10, /*queue=*/1, /*receive_bytes=*/1028);
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    const Bytes fits(1024, 1), too_long(1400, 2);
    EXPECT_EQ(b.Input(1, Datagram(BK_DATA, 1, 0, fits)), Lines{"ACK 0"});
    EXPECT_TRUE(b.Input(2, Datagram(BK_DATA, 1, 1, too_long)).empty()) << "no ACK for what was not taken";
    EXPECT_EQ(b.Input(3, Datagram(BK_DATA, 1, 1, Bytes(1025, 3))), Lines{}) << "one byte past the buffer";
    EXPECT_EQ(bk_link_stats(&b.link)->too_long, 2u);
    EXPECT_EQ(b.delivered, fits);
    EXPECT_EQ(bk_expected_seq(&b.link), 1) << "the PC's number 1 is still expected, so its transfer cannot end";
    // Nothing longer than the PC ever sends passes, whatever the buffer.
    Board wide(4, 10, 1, /*receive_bytes=*/4000);
    wide.Input(0, Datagram(BK_CONNECT, 0, 0));
    EXPECT_EQ(wide.Input(1, Datagram(BK_DATA, 1, 0, Bytes(BK_MAX_PC_DATAGRAM - 4, 1))), Lines{"ACK 0"});
    EXPECT_TRUE(wide.Input(2, Datagram(BK_DATA, 1, 1, Bytes(BK_MAX_PC_DATAGRAM - 3, 1))).empty());
    EXPECT_EQ(bk_link_stats(&wide.link)->too_long, 1u);
}

// The counters that name what a port got wrong, each from the mistake that
// drives it; a correct drive of the same link leaves all of them at 0.
TEST(BoardKit, CountersNameWhatThePortGotWrong) {
    struct Counts {
        std::uint32_t too_short, too_long, clock_backwards, clock_stalls, ticks_overdue;
        bool operator==(const Counts&) const = default;
    };
    auto counts = [](const bk_link& l) {
        const bk_stats& s = *bk_link_stats(&l);
        return Counts{s.too_short, s.too_long, s.clock_backwards, s.clock_stalls, s.ticks_overdue};
    };
    // Connected, a hole open at t=1000 (RESEND 0 sent), its probe due at 1200.
    auto hole = [](Board& b) {
        b.Input(1000, Datagram(BK_CONNECT, 0, 0));
        b.Input(1000, Datagram(BK_DATA, 1, 1, {1}));
        b.Take();
    };
    struct Case {
        const char* name;
        std::function<void(Board&)> drive;
        Counts expected;
    };
    const Case cases[] = {
        {"driven right",
         [&](Board& b) {
             hole(b);
             b.Tick(1200);
             b.Input(1201, Datagram(BK_DATA, 1, 0, {0}));
             for (int i = 0; i < 4095; ++i) b.Input(1202, Datagram(BK_DATA, 0, 1, {1}));
             b.Tick(1203);
         },
         {0, 0, 0, 0, 0}},
        {"a datagram shorter than the header",
         [](Board& b) {
             const std::uint8_t three[] = {BK_CONNECT, 0, 0};
             bk_input(&b.link, 0, three, sizeof three);
             bk_input(&b.link, 0, three, 0);
         },
         {2, 0, 0, 0, 0}},
        {"a datagram longer than the PC sends",
         [](Board& b) { b.Input(0, Datagram(BK_DATA, 1, 0, Bytes(BK_MAX_PC_DATAGRAM, 0))); },
         {0, 1, 0, 0, 0}},
        {"a clock that counts down (SysTick's register)",
         [&](Board& b) {
             for (std::uint32_t t = 5000; t > 4990; --t) b.Tick(t);
         },
         {0, 0, 9, 0, 0}},
        {"a clock that stands still",
         [&](Board& b) {
             hole(b);
             for (unsigned i = 0; i < 2 * BK_CLOCK_STALL_DATAGRAMS; ++i) b.Input(1000, Datagram(BK_DATA, 0, 2, {2}));
         },
         {0, 0, 0, 2, 0}},
        {"a tick a probe interval late",
         [&](Board& b) {
             hole(b);
             b.Tick(1401);  // due at 1200
             b.Tick(1402);
             b.Input(1403, Datagram(BK_DATA, 0, 2, {2}));
         },
         {0, 0, 0, 0, 1}},
        {"no tick at all: datagrams keep finding the timer overdue",
         [&](Board& b) {
             hole(b);
             for (std::uint32_t t = 1500; t <= 3000; t += 500) b.Input(t, Datagram(BK_DATA, 0, 2, {2}));
         },
         {0, 0, 0, 0, 1}},
        {"a late tick, served, then late again",
         [&](Board& b) {
             hole(b);
             b.Tick(1500);
             b.Tick(2000);  // due at 1700
         },
         {0, 0, 0, 0, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Board b;
        k.drive(b);
        const Counts got = counts(b.link);
        EXPECT_TRUE(got == k.expected) << "too_short " << got.too_short << ", too_long " << got.too_long
                                       << ", clock_backwards " << got.clock_backwards << ", clock_stalls "
                                       << got.clock_stalls << ", ticks_overdue " << got.ticks_overdue;
    }
}

TEST(BoardKit, SendTakesWholePacketsUpToTheWindowAndOneMore) {
    Board b(/*window=*/3, /*max_payload=*/10);
    // Room is counted in bytes of full packets: (3 + 1) * 10 = 40.
    EXPECT_EQ(bk_send_room(&b.link), 40u) << "three in the window, one waiting behind it";
    std::size_t taken = 0;
    // Taken while not connected; nothing goes out until the PC connects.
    EXPECT_TRUE(b.Send(0, 25, BK_PUSH, &taken).empty());
    EXPECT_EQ(taken, 25u);
    // The 25 bytes became packets of 10, 10 and 5. They are queued but not unacknowledged, because
    // none has been sent.
    EXPECT_EQ(bk_queued(&b.link), 3u);
    EXPECT_EQ(bk_unacked(&b.link), 0u);
    EXPECT_EQ(b.Input(1, Datagram(BK_CONNECT, 0, 0)),
              (Lines{"CONNECT 0", "DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len5"}))
        << "the pushed last packet asks for an ACK";
    EXPECT_EQ(b.events, std::vector<unsigned>{BK_EVENT_CONNECTED});
    // One more packet fits behind the full window; it goes as soon as an ACK frees room.
    EXPECT_TRUE(b.Send(2, 30, 0, &taken).empty());
    // Three of the four places are taken, so one packet of 10 bytes is accepted out of 30 and the
    // caller must offer the rest again.
    EXPECT_EQ(taken, 10u) << "only whole packets, only what has room";
    EXPECT_EQ(bk_send_room(&b.link), 0u);
    // ACK 0 frees one place. Packets 1 and 2 are still out, so DATA 3 is the third in a window of
    // three and carries the flag although it was not pushed.
    EXPECT_EQ(b.Input(3, Datagram(BK_ACK, 0, 0)), Lines{"DATA 3 f1 len10"}) << "it fills the window: flagged";
    EXPECT_EQ(bk_unacked(&b.link), 3u);
    EXPECT_EQ(bk_queued(&b.link), 3u);
    // An ACK covers everything up to its number: 3 settles packets 1, 2 and 3 together.
    EXPECT_EQ(b.Input(4, Datagram(BK_ACK, 0, 3)), Lines{});
    EXPECT_EQ(bk_queued(&b.link), 0u);
    EXPECT_EQ(bk_send_room(&b.link), 40u);
}

TEST(BoardKit, RefusedDataIsNotAcknowledgedAndIsTakenWhenItComesAgain) {
    Board b;
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    b.refuse = true;
    EXPECT_TRUE(b.Input(1, Datagram(BK_DATA, 1, 0, {7})).empty()) << "no ACK for what was not taken";
    EXPECT_EQ(bk_expected_seq(&b.link), 0);
    // Unlike after a loss, the PC's next packet draws no RESEND: its go-back would meet the full application.
    EXPECT_TRUE(b.Input(2, Datagram(BK_DATA, 1, 1, {8})).empty());
    EXPECT_TRUE(bk_receive_refused(&b.link));
    b.refuse = false;
    EXPECT_EQ(b.Input(3, Datagram(BK_DATA, 1, 0, {7})), Lines{"ACK 0"});
    EXPECT_FALSE(bk_receive_refused(&b.link));
    EXPECT_EQ(b.Input(4, Datagram(BK_DATA, 1, 1, {8})), Lines{"ACK 1"});
    EXPECT_EQ(b.delivered, (Bytes{7, 8}));
    EXPECT_EQ(bk_link_stats(&b.link)->refused, 1u);
}

// While the application refuses, the PC's DATA draws nothing; when the
// firmware says it has room, one RESEND names the refused packet, and the
// go-back it draws is taken as any other (a copy lost in it is asked for at once).
TEST(BoardKit, ARefusalIsAskedForOnceWhenTheApplicationHasRoom) {
    Board b;
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    bk_receive_ready(&b.link, 1);
    EXPECT_TRUE(b.Take().empty()) << "nothing refused, nothing to ask";
    EXPECT_TRUE(b.Input(1, Datagram(BK_DATA, 0, 0, {1})).empty());
    b.refuse = true;
    for (std::uint16_t seq = 1; seq <= 6; ++seq)
        EXPECT_TRUE(b.Input(2, Datagram(BK_DATA, seq == 6 ? 1 : 0, seq, {2})).empty()) << "DATA " << seq;
    b.refuse = false;
    EXPECT_EQ((bk_receive_ready(&b.link, 10), b.Take()), Lines{"RESEND 1"});
    EXPECT_TRUE((bk_receive_ready(&b.link, 11), b.Take()).empty()) << "asked already";
    // The go-back with its copy of 2 lost: 3 restarts the run past the hole, so 2 is asked for again.
    EXPECT_TRUE(b.Input(12, Datagram(BK_DATA, 0, 1, {3})).empty());
    EXPECT_EQ(b.Input(12, Datagram(BK_DATA, 0, 3, {4})), Lines{"RESEND 2"});
    for (std::uint16_t seq = 2; seq <= 6; ++seq) b.Input(14, Datagram(BK_DATA, seq == 6 ? 1 : 0, seq, {5}));
    EXPECT_EQ(bk_expected_seq(&b.link), 7);
    EXPECT_FALSE(bk_gap_open(&b.link));
    EXPECT_EQ(b.delivered, (Bytes{1, 3, 5, 5, 5, 5, 5}));
}

// A firmware that never calls bk_receive_ready still resumes: the timer asks
// probe_ms after the refusal, then twice as long after each ask refused again,
// up to 16 probe intervals; a delivery starts the backoff over, and so does a new connection.
TEST(BoardKit, TheTimerAsksAboutALastingRefusalLessAndLessOften) {
    Board b;
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    b.refuse = true;
    std::uint32_t now = 1000;
    b.Input(now, Datagram(BK_DATA, 1, 0, {1}));
    std::vector<std::uint32_t> waits;
    for (int ask = 0; ask < 7; ++ask) {
        const std::uint32_t wait = bk_next_due(&b.link, now);
        now += wait;
        EXPECT_EQ(b.Tick(now), Lines{"RESEND 0"}) << "ask " << ask;
        waits.push_back(wait);
        now += 2;  // the go-back's first copy, refused again
        EXPECT_TRUE(b.Input(now, Datagram(BK_DATA, 1, 0, {1})).empty());
    }
    EXPECT_EQ(waits, (std::vector<std::uint32_t>{200, 400, 800, 1600, 3200, 3200, 3200}));
    b.refuse = false;
    EXPECT_EQ(b.Input(now, Datagram(BK_DATA, 1, 0, {1})), Lines{"ACK 0"});
    b.refuse = true;
    b.Input(now, Datagram(BK_DATA, 1, 1, {1}));
    EXPECT_EQ(bk_next_due(&b.link, now), 200u) << "the backoff starts over after a delivery";
    b.Input(now, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    EXPECT_FALSE(bk_receive_refused(&b.link)) << "a new connection forgets the refusal";
}

TEST(BoardKit, AnEventCallbackMaySendAtOnce) {
    Board b;
    // This runs within the bk_input call that makes the connection, so bk_send must already find
    // the link connected and its numbering reset.
    b.on_event = [](Board& board, unsigned event) {
        if (event != BK_EVENT_CONNECTED) return;
        const std::uint8_t hello[] = {'h', 'i'};
        bk_send(&board.link, 0, hello, sizeof hello, BK_PUSH);
    };
    // The answer to the PC's CONNECT goes first, then the data with the new numbers.
    EXPECT_EQ(b.Input(0, Datagram(BK_CONNECT, 0, 0)), (Lines{"CONNECT 0", "DATA 0 f1 len2"}));
    // A RESEND that connects the board (a PC already connected answers a CONNECT
    // so) is handled before the callback's data exists: nothing is resent.
    Board c;
    c.on_event = b.on_event;
    bk_connect(&c.link, 0);
    EXPECT_EQ(c.Take(), Lines{"CONNECT 0"});
    // The RESEND serves as the answer to the board's CONNECT. The data appears once; handling the
    // RESEND after the callback would have sent DATA 0 a second time.
    EXPECT_EQ(c.Input(10, Datagram(BK_RESEND, 0, 0)), Lines{"DATA 0 f1 len2"});
}

TEST(BoardKit, TimersKeepWorkingWhenTheMillisecondClockWraps) {
    // The clock reads 0 at start + 256. The steps up to +250 come before the wrap, but the
    // deadlines set from +200 on, at +400 and +450, lie beyond it.
    const std::uint32_t start = 0xFFFFFF00u;  // 256 ms before 2^32
    Board b;
    b.Input(start, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    // Packet 1 comes while 0 is expected. That opens a hole, and the link asks for it again every
    // 200 ms until it is filled.
    EXPECT_EQ(b.Input(start, Datagram(BK_DATA, 0, 1)), Lines{"RESEND 0"});
    EXPECT_EQ(bk_next_due(&b.link, start), 200u);
    EXPECT_TRUE(b.Tick(start + 199).empty());
    EXPECT_EQ(b.Tick(start + 200), Lines{"RESEND 0"}) << "due at " << start + 200u << ", past the wrap";
    EXPECT_EQ(bk_next_due(&b.link, start + 200), 200u);
    // The probe set at +200 was due at +400. At +500 the difference is negative, and it must read
    // as 0 and not as a huge unsigned wait.
    EXPECT_EQ(bk_next_due(&b.link, start + 500), 0u) << "overdue is due now";
    // The board's own data too: its ACK is overdue 200 ms after the flagged packet.
    b.Send(start + 250, 5, BK_PUSH);
    // The hole is asked for at +400 and the ACK is overdue at +450; the nearer one counts, and 400
    // - 250 = 150.
    EXPECT_EQ(bk_next_due(&b.link, start + 250), 150u) << "the hole's probe at +400 comes first";
    b.Input(start + 260, Datagram(BK_DATA, 0, 0));
    // Packet 0 fills the hole and restarts the probe interval, now ending at +460. The unanswered
    // data at +450 therefore comes first: 450 - 260 = 190.
    EXPECT_EQ(bk_next_due(&b.link, start + 260), 190u) << "the go-back at +450 comes before the next probe";
    EXPECT_EQ(b.Tick(start + 450), (Lines{"DATA 0 f1 len5", "DATA 32767 f0 len0"}));
}

TEST(BoardKit, ProbeAfterAGoBackDrawsAnAnswerWhateverThePcHolds) {
    Board b(4, 10);
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    // Exactly two full packets; the push flags the second one, so an ACK is due within 200 ms.
    b.Send(0, 20, BK_PUSH);
    // No ACK: go back, then an empty DATA far ahead of anything the PC can
    // expect, which it answers with RESEND of what it expects.
    EXPECT_EQ(b.Tick(200), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 32767 f0 len0"}));
    // A RESEND also acknowledges: asking for 2 means that 0 and 1 have arrived, so both leave the
    // queue and nothing is sent again.
    EXPECT_TRUE(b.Input(201, Datagram(BK_RESEND, 0, 2)).empty()) << "the PC has it all";
    EXPECT_EQ(bk_queued(&b.link), 0u);
    // Nothing is unacknowledged and the PC has sent no data, so the main loop may sleep until a
    // datagram comes.
    EXPECT_EQ(bk_next_due(&b.link, 201), BK_NO_TIMER);
    // Later data numbers on from there; the probe's number is tens of thousands away.
    EXPECT_EQ(b.Send(300, 10, BK_PUSH), Lines{"DATA 2 f1 len10"});
}

TEST(BoardKit, GoBacksWithAFullWindowSendTheQueueAheadThenProbe) {
    // Two packets in the window and two in the queue make room for exactly the 40 bytes sent
    // below.
    Board b(/*window=*/2, /*max_payload=*/10, /*queue=*/2);
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    // Sent without BK_PUSH: packet 1 is flagged because it fills the window, while 2 and 3 wait
    // behind it.
    EXPECT_EQ(b.Send(0, 40, 0), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10"}));
    // Each go-back without an answer sends one queued packet more, flagged,
    // which the PC acknowledges even when it already holds all the others.
    EXPECT_EQ(b.Tick(200), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 2 f1 len10"}));
    // The second go-back repeats what the first one sent ahead and adds packet 3. That empties the
    // queue, so the next one has only the empty probe left to add.
    EXPECT_EQ(b.Tick(400), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 2 f1 len10", "DATA 3 f1 len10"}));
    EXPECT_EQ(b.Tick(600),
              (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 2 f1 len10", "DATA 3 f1 len10", "DATA 32767 f0 len0"}))
        << "nothing left to send ahead: an empty probe";
    // The PC may acknowledge packets sent ahead of the window, and the link must accept that
    // number and clear all four.
    EXPECT_EQ(b.Input(601, Datagram(BK_ACK, 0, 3)), Lines{});
    EXPECT_EQ(bk_queued(&b.link), 0u);
}

TEST(BoardKit, ProbingWhenThePcGoesQuiet) {
    struct Case {
        const char* name;
        unsigned mode;
        bool data_first;
        // With probe_ms 200, probing that never stops gives 5000 / 200 = 25; the 3 in the first
        // case is idle_probes.
        std::size_t probes;  // within 5 s
    };
    const Case cases[] = {
        {"serving: a few after the last DATA", BK_PROBE_AFTER_DATA, true, 3},
        {"serving, nothing came: none", BK_PROBE_AFTER_DATA, false, 0},
        {"done with a transfer: while connected", BK_PROBE_UNTIL_CLOSED, true, 25},
        {"expecting a transfer: even before its first DATA", BK_PROBE_EXPECTING, false, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        // Set before the PC connects, because in the expecting case the probes have to start
        // without any DATA to set them off.
        bk_set_probing(&b.link, c.mode);
        b.Input(0, Datagram(BK_CONNECT, 0, 0));
        // An empty packet still uses up number 0, so the probes then ask for 1; without it they
        // ask for 0. The count below takes either.
        if (c.data_first) b.Input(0, Datagram(BK_DATA, 1, 0));
        b.Take();
        std::size_t probes = 0;
        for (std::uint32_t t = 0; t <= 5000;) {
            for (const auto& line : b.Tick(t)) probes += line == "RESEND 1" || line == "RESEND 0";
            const std::uint32_t wait = bk_next_due(&b.link, t);
            if (wait == BK_NO_TIMER) break;
            // Jumps straight to the next deadline. If the link still reports 0 after a tick, one
            // millisecond is added so that the loop always moves on.
            t += wait > 0 ? wait : 1;
        }
        EXPECT_EQ(probes, c.probes);
    }
}

TEST(BoardKit, ReceiveOnlyBoardNeedsNoBuffer) {
    Board b(/*window=*/0);
    EXPECT_EQ(bk_send_room(&b.link), 0u);
    // Starts at 1 so that the 0 checked below must come from bk_send.
    std::size_t taken = 1;
    b.Send(0, 5, BK_PUSH, &taken);
    EXPECT_EQ(taken, 0u);
    b.Input(0, Datagram(BK_CONNECT, 0, 0));
    b.Take();
    EXPECT_EQ(b.Input(1, Datagram(BK_DATA, 1, 0, {1, 2})), Lines{"ACK 0"});
    // A disconnect from the PC is answered at once and reported by its own event, apart from the
    // two that end a disconnect the board began.
    EXPECT_EQ(b.Input(2, Datagram(BK_DISCONNECT, 2, 0)), Lines{"DISCONNECT 0"});
    EXPECT_EQ(b.events, (std::vector<unsigned>{BK_EVENT_CONNECTED, BK_EVENT_PC_DISCONNECTED}));
}

TEST(BoardKit, OwnDisconnectIsRepeatedAndReportedEitherWay) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        Board b;
        EXPECT_EQ(bk_disconnect(&b.link, 0), -1) << "not connected";
        b.Input(0, Datagram(BK_CONNECT, 0, 0));
        // Not flagged, so no ACK goes out. The board owes the PC this news, and the RESEND 1
        // before its DISCONNECT delivers it.
        b.Input(1, Datagram(BK_DATA, 0, 0));
        b.Take();
        EXPECT_EQ(bk_disconnect(&b.link, 10), 0);
        EXPECT_EQ(b.Take(), (Lines{"RESEND 1", "DISCONNECT 0"})) << "first: everything up to here arrived";
        // The first DISCONNECT went out at 10; the repeats at 210, 410, 610 and 810 make five,
        // which is disconnect_tries.
        for (std::uint32_t t = 210; t <= 810; t += 200) EXPECT_EQ(b.Tick(t), Lines{"DISCONNECT 0"});
        if (answered) {
            // Comes before the deadline at 1010, when the link would give up.
            b.Input(900, Datagram(BK_DISCONNECT, 2, 0));
            EXPECT_EQ(b.events.back(), unsigned{BK_EVENT_CLOSED});
        } else {
            EXPECT_TRUE(b.Tick(1010).empty()) << "five tries, then it gives up";
            EXPECT_EQ(b.events.back(), unsigned{BK_EVENT_CLOSE_UNANSWERED});
        }
        // Both endings leave the link idle with no timer running, so a board that got no answer is
        // not stuck in closing.
        EXPECT_EQ(bk_state(&b.link), unsigned{BK_STATE_IDLE});
        EXPECT_EQ(bk_next_due(&b.link, 2000), BK_NO_TIMER);
    }
}

// ---------------------------------------------------------------- plain mode

struct Plain {
    bk_plain plain{};
    std::vector<Bytes> sent, delivered;
    explicit Plain(std::uint16_t pause_ms) {
        bk_plain_init(
            &plain,
            [](void* user, const std::uint8_t* head, std::size_t head_len, const std::uint8_t* body,
               std::size_t body_len) {
                EXPECT_EQ(head_len, 0u) << "plain datagrams have no header";
                (void)head;
                static_cast<Plain*>(user)->sent.emplace_back(body, body + body_len);
            },
            this,
            [](void* user, const std::uint8_t* data, std::size_t len) {
                static_cast<Plain*>(user)->delivered.emplace_back(data, data + len);
                return 1;
            },
            this, pause_ms);
    }
};

TEST(BoardKitPlain, DeliversEveryDatagramWhole) {
    Plain p(0);
    // The first four bytes would be a DATA header in the reliable mode. Here they are ordinary
    // content and must reach the application with the rest.
    const Bytes looks_reliable = Datagram(BK_DATA, 1, 0, {1});
    for (const Bytes& d : {looks_reliable, Bytes{}, Bytes(1499, 3)}) bk_plain_input(&p.plain, d.data(), d.size());
    EXPECT_EQ(p.delivered, (std::vector<Bytes>{looks_reliable, Bytes{}, Bytes(1499, 3)}));
    EXPECT_TRUE(p.sent.empty()) << "nothing is answered";
}

TEST(BoardKitPlain, SendsArePacedAndCutToWhatThePcReads) {
    Plain p(7);
    const Bytes big(2000, 1);
    EXPECT_EQ(bk_plain_next_due(&p.plain, 0), 0u);
    // The return value is what went out. The remaining bytes are dropped from this call and not
    // queued, as the count of two datagrams below confirms, so the caller must offer them again.
    EXPECT_EQ(bk_plain_send(&p.plain, 0, big.data(), big.size()), BK_MAX_PLAIN_DATAGRAM);
    EXPECT_EQ(bk_plain_next_due(&p.plain, 0), 7u);
    // The pause began at 0 and ends at 7. A send at 6 takes nothing and does not wait; at exactly
    // 7 it goes out.
    EXPECT_EQ(bk_plain_send(&p.plain, 6, big.data(), 10), 0u) << "still pausing";
    EXPECT_EQ(bk_plain_send(&p.plain, 7, big.data(), 10), 10u);
    ASSERT_EQ(p.sent.size(), 2u);
    EXPECT_EQ(p.sent[0].size(), BK_MAX_PLAIN_DATAGRAM);
    Plain fast(0);
    // With a pause of 0, several sends in the same millisecond are all accepted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bk_plain_send(&fast.plain, 0, big.data(), 100), 100u);
    EXPECT_EQ(fast.sent.size(), 3u);
}

}  // namespace
