// The PC's reliable link (the wire decoder, the protocol engine, the sender's
// steps) fed arbitrary datagrams between the user's actions and the sender's
// steps. After every action the link simulator's PcSendCheck checks what the
// PC sent against its state: records within the window, resends byte for byte
// and only when asked, new DATA carrying the file's next bytes with the flags
// due, CONNECT/DISCONNECT/ACK/RESEND only as request or answer. And every
// text that left is either still owed by a record or has ended, once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bk_ext.h"
#include "common/events.h"
#include "common/settings.h"
#include "fuzz_input.h"
#include "pc_threads.h"
#include "reliable/wire.h"
#include "sim_checks.h"
#include "socket/datagram_sink.h"

namespace {

// Runs a simulated PC through steps chosen by the input: datagrams arriving, user actions, sender
// steps and changed settings. What the PC sends goes through CheckedSink to PcSendCheck, which
// also sees the link before and after each action run through `checked`. The check must be told of
// a new file or block size before the PC acts on it, or it would judge the sends by old values.
// Datagram reads the link's present numbers, so that many of its packets land near the window.
constexpr std::uint32_t kBoardIp = 0x0200000A;     // 10.0.0.2, network order
// In a little-endian machine's memory this is the bytes 0A 00 00 03, the order the network uses.
constexpr std::uint32_t kStrangerIp = 0x0300000A;  // 10.0.0.3

// Passes every datagram to the check; refuses them while told to.
class CheckedSink : public DatagramSink {
public:
    explicit CheckedSink(sim::PcSendCheck& check) : check_(check) {}
    ssize_t Send(const void* data, std::size_t len) override {
        // The check hears of refused datagrams too, with the flag, so it can tell an attempt from
        // a datagram that went out.
        check_.Sent({static_cast<const std::uint8_t*>(data), len}, refuse);
        return refuse ? -1 : static_cast<ssize_t>(len);
    }
    bool refuse = false;

private:
    sim::PcSendCheck& check_;
};

std::int32_t Window(fuzz::Input& in) {
    // Of eight kinds, one gives 0 to -2, one gives 0 to 39999, and six give 1 to 70, where a small
    // file can fill the window.
    const std::uint8_t kind = in.Byte() % 8;
    if (kind == 0) return -static_cast<std::int32_t>(in.Below(3));  // 0 and below: the largest window
    if (kind == 1) return static_cast<std::int32_t>(in.Below(40000));
    return static_cast<std::int32_t>(1 + in.Below(70));
}

// A datagram as the board (or anyone) might send it: mostly well-formed with
// numbers near the PC's own, sometimes any bytes.
std::vector<std::uint8_t> Datagram(fuzz::Input& in, const PcLink& link) {
    const std::uint8_t kind = in.Byte();
    if (kind % 8 == 0) return in.Bytes(40);
    static constexpr std::uint8_t kTypes[] = {wire::CONNECT, wire::ACK, wire::DATA, wire::DISCONNECT, wire::RESEND};
    const std::uint8_t type = kTypes[(kind >> 3) % 5];
    const std::uint8_t flag = in.Byte() % 4 == 0 ? in.Byte() : static_cast<std::uint8_t>(in.Byte() % 3);
    const auto [send_seq, recv_seq] = link.Inspect([](const LinkCore& c) { return std::pair(c.send_seq, c.recv_seq); });
    const std::uint16_t base = type == wire::DATA ? recv_seq : send_seq;
    const std::uint8_t near = in.Byte();
    const std::uint16_t seq = near < 200 ? static_cast<std::uint16_t>(base + (near % 80) - 60) : in.U16();
    std::vector<std::uint8_t> d = {type, flag, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    if (type == wire::DATA) {
        const std::vector<std::uint8_t> payload = in.Bytes(48);
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }
    if (in.Byte() % 2 == 0) return d;
    // The extensions' bytes: a block naming this connection, the one before,
    // a newer or any tag; a selective list; an end report of the count due or another.
    const LinkExtensions x = link.Inspect([](const LinkCore& c) { return c.extensions; });
    const auto tag = [&](std::uint32_t board, std::uint32_t own) {
        switch (in.Byte() % 5) {
            case 0:
                return board;
            case 1:
                return own;
            case 2:
                return board + 1 + in.Byte() % 3;
            case 3:
                return board - 1;
            default:
                return (static_cast<std::uint32_t>(in.U16()) << 16) | in.U16();
        }
    };
    if (type == wire::CONNECT || type == wire::DISCONNECT) {
        const bool closed = in.Byte() % 4 == 0;
        const std::uint32_t board = closed ? x.closed_board_tag : x.board_tag;
        const std::uint32_t own = closed ? x.closed_own_tag : x.own_tag;
        const bk_ext_block b{
            BK_EXT_VERSION,  static_cast<std::uint8_t>(in.Byte() % 4),
            tag(board, own), in.Byte() % 3 == 0 ? tag(board, own) : own,
            in.U16(),        static_cast<std::uint16_t>(in.Byte() % 2 == 0 ? 1500 + in.Below(8000) : in.U16()),
            in.U16()};
        d.resize(wire::kHeaderSize + BK_EXT_BLOCK_BYTES);
        bk_ext_encode_block(d.data() + wire::kHeaderSize, &b);
        return d;
    }
    if (type == wire::RESEND && in.Byte() % 2 == 0) {
        d.resize(wire::kHeaderSize + BK_EXT_SELECTIVE_HEAD);
        bk_ext_encode_selective_head(d.data() + wire::kHeaderSize, in.Byte() % 3 == 0 ? 1 : 0);
        const std::vector<std::uint8_t> list = in.Bytes(12);
        d.insert(d.end(), list.begin(), list.end());
        return d;
    }
    const std::uint64_t due = link.Inspect([](const LinkCore& c) { return c.transfer.end_expected; });
    d.resize(wire::kHeaderSize + BK_EXT_REPORT_BYTES);
    bk_ext_encode_report(d.data() + wire::kHeaderSize, in.Byte() % 4 == 0 ? 1 : 0,
                         in.Byte() % 3 == 0 ? due - in.Byte() % 2 : due);
    return d;
}

// Each text that left (ids 1 to `texts`) has exactly one end so far or one
// record that still owes it: none waits for an end that cannot come, none ends twice.
void CheckTextsAccounted(sim::PcThreads& pc, TextId texts, std::vector<int>& ends, std::size_t& history_seen) {
    ends.resize(texts + 1, 0);
    const std::vector<Event>& history = pc.history();
    for (; history_seen < history.size(); ++history_seen)
        if (const auto end = TextEndOf(history[history_seen])) {
            if (end->id == 0 || end->id > texts) fuzz::Violated("a text's end names a text never sent");
            if (++ends[end->id] > 1) fuzz::Violated("a text ends once");
        }
    std::vector<int> owed(texts + 1, 0);
    pc.link().Inspect([&](const LinkCore& c) {
        for (const SentPacket& r : c.unacked_list)
            if (r.text != 0) ++owed[r.text];
    });
    for (TextId id = 1; id <= texts; ++id)
        if (ends[id] + owed[id] != 1) fuzz::Violated("a text that left is owed by one record or has ended, once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Settings settings;
    SetDefaultSettings(settings);
    settings.secure_mode = true;
    settings.target_ip = "10.0.0.2";
    settings.packet_length = static_cast<std::int32_t>(5 + in.Below(40));
    settings.buffer_size = Window(in);
    settings.block_size = static_cast<std::int32_t>(in.Below(12)) - 1;
    settings.queue_size = static_cast<std::int32_t>(in.Below(40));
    std::vector<std::uint8_t> file(in.Below(3000));
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

    sim::PcSendCheck check;
    CheckedSink sink(check);
    sim::PcThreads pc(settings, sink, kBoardIp);
    const auto checked = [&](sim::PcAction action, auto&& act, bool asks_resend = false,
                             std::span<const std::uint8_t> text = {}, bool has_connect = false,
                             bool announces = false) {
        check.Before(pc.link(), action, asks_resend, text, has_connect, announces);
        act();
        if (const auto wrong = check.After(pc.link())) fuzz::Violated(*wrong);
    };

    TextId texts = 0;
    std::vector<int> text_ends;
    std::size_t history_seen = 0;
    for (int step = 0; step < 4000 && !in.empty(); ++step) {
        sink.refuse = in.Byte() < 6;
        switch (in.Byte() % 10) {
            case 0:
            case 1:
            case 2: {
                std::vector<std::vector<std::uint8_t>> batch(1 + in.Below(4));
                bool asks_resend = false, has_connect = false, announces = false;
                for (auto& d : batch) {
                    d = Datagram(in, pc.link());
                    asks_resend = asks_resend || (d.size() >= wire::kHeaderSize && d[0] == wire::RESEND);
                    has_connect = has_connect || (d.size() >= wire::kHeaderSize && d[0] == wire::CONNECT);
                    bk_ext_block b{};
                    announces = announces ||
                                (d.size() >= wire::kHeaderSize && (d[0] == wire::CONNECT || d[0] == wire::DISCONNECT) &&
                                 bk_ext_decode_block(d.data(), d.size(), &b) != 0);
                }
                const bool stranger = in.Byte() < 16;
                checked(
                    sim::PcAction::kReceive, [&] { pc.Receive(batch, stranger ? kStrangerIp : kBoardIp); },
                    asks_resend && !stranger, {}, has_connect && !stranger, announces && !stranger);
                break;
            }
            case 3:
                checked(sim::PcAction::kConnect, [&] { pc.Connect(); });
                break;
            case 4:
                checked(sim::PcAction::kDisconnect, [&] { pc.Disconnect(); });
                break;
            case 5: {
                const std::vector<std::uint8_t> text = in.Bytes(60);
                checked(
                    sim::PcAction::kText, [&] { texts += pc.SendText(text) ? 1 : 0; }, false, text);
                break;
            }
            case 6:
                if (pc.sending()) break;
                check.BeginFile(file, settings.block_size.load());
                checked(sim::PcAction::kOther, [&] { pc.StartSend(file); });
                break;
            case 7:
            case 8:
                if (!pc.sending()) break;
                if (!pc.sender_woken() && !pc.PollSender()) break;
                checked(sim::PcAction::kSenderStep, [&] { pc.StepSender(); });
                break;
            case 9:
                if (const std::uint8_t what = in.Byte() % 3; what == 0) {
                    checked(sim::PcAction::kOther, [&] { pc.Cancel(in.Byte() % 2 == 0); });
                } else if (what == 2) {
                    // A save takes from the queue: a board held back may be asked to resume, once.
                    std::vector<QueuedDatagram> taken;
                    checked(sim::PcAction::kSave, [&] { pc.TakeQueued(taken, 1 + in.Below(8)); });
                } else {
                    settings.buffer_size = Window(in);
                    check.BlockSizeChanged();
                    settings.block_size = static_cast<std::int32_t>(in.Below(12)) - 1;
                    pc.SettingsChanged();
                }
                break;
        }
        if (!pc.sending()) check.EndFile();
        CheckTextsAccounted(pc, texts, text_ends, history_seen);
    }
    return 0;
}
