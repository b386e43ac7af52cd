// The history lines of the reliable link and its file transfers, made from
// their events: the words the user reads, exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "app/event_text.h"

namespace {

// Both numbers come from the raw milliseconds by integer division. Bytes per millisecond equal
// kB/s with 1 kB = 1000 bytes, so 5,000,000 bytes in 2500 ms give 2000, while dividing by the
// truncated 2 s would give 2500.
TEST(TransferReport, SecondsAndRateAreTruncatedIntegers) {
    struct Case {
        std::int64_t size;
        // 64 bits are needed here as well as for the size: one row uses 4,294,967,295 ms, which
        // must read as 4294967 s.
        std::int64_t elapsed_ms;
        const char* expected;
    };
    const Case cases[] = {
        {5'000'000, 2500, "Soubor odeslán za 2s. Průměrná rychlost 2000kB/s."},
        {1'000'000, 2500, "Soubor odeslán za 2s. Průměrná rychlost 400kB/s."},
        {0, 0, "Soubor odeslán za 0s. Průměrná rychlost 0kB/s."},
        // 0 ms counts as 1 ms, so the rate is the size itself.
        {1499, 0, "Soubor odeslán za 0s. Průměrná rychlost 1499kB/s."},
        {999, 999, "Soubor odeslán za 0s. Průměrná rychlost 1kB/s."},
        // Sizes past 2 GiB and ticks past 2^31 ms stay exact.
        {6'442'450'944, 1000, "Soubor odeslán za 1s. Průměrná rychlost 6442450kB/s."},
        {4'294'967'295, 4'294'967'295, "Soubor odeslán za 4294967s. Průměrná rychlost 1kB/s."},
    };
    // The expectations do not stop the loop, so one wrong row still lets the later ones run; the
    // trace tells which row failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.elapsed_ms) + " ms");
        EXPECT_EQ(TransferReport(c.size, c.elapsed_ms), c.expected);
        // The same figures go in a second time as an event, with the byte size in count, so the
        // log line and the direct report cannot drift apart.
        Event sent;
        sent.kind = EventKind::kFileSent;
        sent.count = c.size;
        sent.elapsed_ms = c.elapsed_ms;
        EXPECT_EQ(EventText(sent), c.expected) << "the success line is the report";
    }
}

TEST(LinkEventText, EachEventReadsAsItsLine) {
    struct Case {
        EventKind kind;
        std::int64_t count = 0;
        // What this holds depends on the kind: the number after "Error" for a resend request, or
        // an IPv4 address in network byte order, as inet_addr returns it, for an ignored source.
        std::int64_t code = 0;
        std::string text;
        // It stands last and has no default, so every row must spell out the fields before it,
        // even unused ones; a shorter row would leave this pointer null.
        const char* expected;
    };
    const Case cases[] = {
        {EventKind::kConnectedByPc, 0, 0, "", "Spojení navázáno ze strany PC."},
        {EventKind::kConnectedByBoard, 0, 0, "", "Spojení navázáno ze strany FPGA."},
        {EventKind::kDisconnectedByPc, 0, 0, "", "Spojení ukončeno ze strany PC."},
        {EventKind::kDisconnectedByBoard, 0, 0, "", "Spojení ukončeno ze strany FPGA."},
        {EventKind::kQueueFull, 0, 0, "", "Chyba příjmu! Fronta je plná. Data budou zahazována."},
        // The number the board asked for follows at once.
        {EventKind::kResendRequested, 0, 17, "", "Error17"},
        {EventKind::kResendRequested, 0, 65535, "", "Error65535"},
        {EventKind::kIgnoredSource, 0, ::inet_addr("127.0.0.2"), "",
         "Ignoruji datagramy z adresy 127.0.0.2 (není cílová adresa)."},
        {EventKind::kNotConnected, 0, 0, "", "Chyba! Musíte nejprve navázat spojení."},
        {EventKind::kCannotOpenFile, 0, 0, "", "Nepodařilo se otevřít soubor!"},
        {EventKind::kSendingFile, 0, 0, "/tmp/a b/data.bin", "Odesílám soubor /tmp/a b/data.bin ..."},
        {EventKind::kSendFailed, 0, 0, "", "Nepodařilo se odeslat soubor."},
        {EventKind::kConnectionClosedDuringTransfer, 0, 0, "", "Spojení bylo během přenosu přerušeno."},
        {EventKind::kBoardReconnectedDuringTransfer, 0, 0, "", "FPGA během přenosu navázalo spojení znovu."},
        {EventKind::kReadFailed, 0, 0, "", "Chyba! Čtení souboru se nezdařilo."},
        {EventKind::kInvalidReliablePacketLength, 4, 0, "", "Chyba! Neplatná délka paketu: 4 (povoleno 5 až 1500)."},
        {EventKind::kInvalidReliablePacketLength, 1501, 0, "",
         "Chyba! Neplatná délka paketu: 1501 (povoleno 5 až 1500)."},
        {EventKind::kInvalidReliablePacketLength, -1, 0, "", "Chyba! Neplatná délka paketu: -1 (povoleno 5 až 1500)."},
    };
    for (const Case& c : cases) {
        // A fresh event for each row keeps values of the previous row from leaking into this one.
        Event e;
        e.kind = c.kind;
        e.count = c.count;
        e.code = c.code;
        e.text = c.text;
        // The event is printed to a string right here, so the trace must come after the fields are
        // filled.
        SCOPED_TRACE(testing::PrintToString(e));
        EXPECT_EQ(EventText(e), c.expected);
    }
}

}  // namespace
