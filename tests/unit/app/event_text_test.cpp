// The Czech lines made from events: each one byte for byte as the user has
// always seen it, so a typed event changes nothing on the screen.
#include "app/event_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Pairs an event with the exact line expected for it. The event is written with designated
// initializers, so a field left out keeps its default, and a row names only the fields its kind is
// meant to use. The same struct serves the config table further down.
struct TextCase {
    Event event;
    const char* text;
};

// The fields count and code change their meaning with the kind, so a row also documents what a
// sender has to put where. For kBoardShortWrite count is what the board stored and code the file's
// size, while kResendRequested carries its packet number in code.
TEST(EventText, EveryEventHasItsLine) {
    const TextCase cases[] = {
        {{.kind = EventKind::kConnectedByPc}, "Spojení navázáno ze strany PC."},
        {{.kind = EventKind::kConnectedByBoard}, "Spojení navázáno ze strany FPGA."},
        {{.kind = EventKind::kDisconnectedByPc}, "Spojení ukončeno ze strany PC."},
        {{.kind = EventKind::kDisconnectedByBoard}, "Spojení ukončeno ze strany FPGA."},
        {{.kind = EventKind::kQueueFull}, "Chyba příjmu! Fronta je plná. Data budou zahazována."},
        {{.kind = EventKind::kQueueFullHeld},
         "Chyba příjmu! Fronta je plná. Příjem je pozastaven, dokud se ve frontě neuvolní místo."},
        {{.kind = EventKind::kResendRequested, .code = 17}, "Error17"},
        {{.kind = EventKind::kResendRequested, .code = 65535}, "Error65535"},
        {{.kind = EventKind::kIgnoredSource, .code = static_cast<std::int64_t>(::inet_addr("10.0.0.7"))},
         "Ignoruji datagramy z adresy 10.0.0.7 (není cílová adresa)."},
        // The count is the old connection's bytes, with the noun's Czech plural.
        {{.kind = EventKind::kBoardReconnected, .count = 1},
         "FPGA navázalo spojení znovu. Z předchozího spojení přijat 1 bajt; data, která za nimi ve frontě následují, "
         "patří novému spojení."},
        {{.kind = EventKind::kBoardReconnected, .count = 3},
         "FPGA navázalo spojení znovu. Z předchozího spojení přijaty 3 bajty; data, která za nimi ve frontě "
         "následují, patří novému spojení."},
        {{.kind = EventKind::kBoardReconnected, .count = 1'200'000},
         "FPGA navázalo spojení znovu. Z předchozího spojení přijato 1200000 bajtů; data, která za nimi ve frontě "
         "následují, patří novému spojení."},
        {{.kind = EventKind::kBoardReconnected, .count = 22},
         "FPGA navázalo spojení znovu. Z předchozího spojení přijato 22 bajtů; data, která za nimi ve frontě "
         "následují, patří novému spojení."},
        {{.kind = EventKind::kBoardEchoes},
         "Chyba! FPGA posílá zpět datagramy, které mu PC poslalo: není nastaveno na UDP přenos?"},
        {{.kind = EventKind::kNotConnected}, "Chyba! Musíte nejprve navázat spojení."},
        {{.kind = EventKind::kInvalidReliablePacketLength, .count = 4},
         "Chyba! Neplatná délka paketu: 4 (povoleno 5 až 9000; nad 1500 musí deska přijímat jumbo datagramy)."},
        {{.kind = EventKind::kInvalidReliablePacketLength, .count = -1},
         "Chyba! Neplatná délka paketu: -1 (povoleno 5 až 9000; nad 1500 musí deska přijímat jumbo datagramy)."},
        {{.kind = EventKind::kInvalidPlainPacketLength, .count = 70000},
         "Chyba! Neplatná délka paketu: 70000 (povoleno 1 až 65507)."},
        {{.kind = EventKind::kCannotOpenFile}, "Nepodařilo se otevřít soubor!"},
        {{.kind = EventKind::kSendingFile, .text = "/tmp/a b.bin"}, "Odesílám soubor /tmp/a b.bin ..."},
        {{.kind = EventKind::kConnectionClosedDuringTransfer}, "Spojení bylo během přenosu přerušeno."},
        {{.kind = EventKind::kBoardReconnectedDuringTransfer}, "FPGA během přenosu navázalo spojení znovu."},
        {{.kind = EventKind::kBoardShortWrite, .count = 730'784, .code = 1'048'576},
         "FPGA uložilo jen 730784 z 1048576 bajtů souboru."},
        {{.kind = EventKind::kBoardShortWrite, .count = 0, .code = 1}, "FPGA uložilo jen 0 z 1 bajtu souboru."},
        {{.kind = EventKind::kBoardShortWrite, .count = 5, .code = 5},
         "FPGA neuložilo celý soubor: hlásí 5 z 5 bajtů."},
        {{.kind = EventKind::kReadFailed}, "Chyba! Čtení souboru se nezdařilo."},
        {{.kind = EventKind::kSendError, .code = EMSGSIZE}, "Chyba! Odeslání se nezdařilo: Message too long."},
        {{.kind = EventKind::kSendFailed}, "Nepodařilo se odeslat soubor."},
        {{.kind = EventKind::kTransferCancelled}, "Přenos zrušen!"},
        {{.kind = EventKind::kFileSent, .count = 1'000'000, .elapsed_ms = 2500},
         "Soubor odeslán za 2s. Průměrná rychlost 400kB/s."},
        {{.kind = EventKind::kCannotCreateFile}, "Nelze vytvořit soubor!"},
        {{.kind = EventKind::kSavingTo, .text = "/tmp/q.bin"}, "Ukládám do /tmp/q.bin ..."},
        {{.kind = EventKind::kWriteFailed}, "Chyba! Zápis do souboru se nezdařil."},
        {{.kind = EventKind::kSaved}, "Soubor uložen."},
        {{.kind = EventKind::kStarted}, "Inicializace programu proběhla úspěšně."},
        {{.kind = EventKind::kStartFailed}, "Chyba! Nepodařilo se inicializovat sockety."},
        {{.kind = EventKind::kTextSent, .code = 32222, .text = "10.0.0.2"}, "Paket odeslán na adresu [10.0.0.2:32222]"},
        {{.kind = EventKind::kSettingsNotSaved, .text = "/x/config.cfg"},
         "Chyba! Nastavení se nepodařilo uložit do /x/config.cfg."},
    };
    // The trace prints the whole event on a mismatch, because several rows share a kind and differ
    // in count or code alone.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.event));
        EXPECT_EQ(EventText(c.event), c.text);
    }
}

// A text's end is no history line: the history says a text was sent and,
// where the connection changed, that it did; the text's ACK adds nothing.
TEST(EventText, ATextsEndIsNoLine) {
    for (const TextEnd end : {TextEnd::kAcknowledged, TextEnd::kNotConnected, TextEnd::kConnectionClosed,
                              TextEnd::kConnectionDropped, TextEnd::kConnectionRestarted, TextEnd::kBoardEchoes}) {
        SCOPED_TRACE(OutcomeName(end));
        // The id 7 and the end are packed into one event and read back below, so the test covers
        // the round trip as well as the empty line. A new TextEnd value has to be added to the
        // loop's list by hand to be covered.
        const Event e = TextEndEvent(7, end);
        EXPECT_EQ(EventText(e), "");
        // This must be an ASSERT: the two checks after it dereference the result, which is empty
        // for an event that carries no text's end.
        ASSERT_TRUE(TextEndOf(e));
        EXPECT_EQ(TextEndOf(e)->id, 7u);
        EXPECT_EQ(TextEndOf(e)->end, end);
    }
    // An event of another kind gives an empty result rather than an end with default values.
    // Otherwise a caller could take the news that a text was sent for the news of how it ended.
    EXPECT_FALSE(TextEndOf({.kind = EventKind::kTextSent}));
}

// The count of characters sent as "?" takes the noun and the verb Czech gives
// that number: 1 znak ... byl, 2 to 4 znaky ... byly, 5 and more znaků ... bylo.
TEST(EventText, TheUnencodableNoticeAgreesWithItsNumber) {
    // The rows sit on both sides of the limits 1|2 and 4|5. The form follows the whole number and
    // not its last digit: 22 and 101 end in 2 and 1, yet both take "znaků" and the neuter "bylo",
    // as 5 does. A rule built on count % 10 would pass the first five rows and fail these two.
    const struct {
        std::int64_t count;
        const char* text;
    } cases[] = {
        {1, "Upozornění: 1 znak nemá podobu ve Windows-1250 a byl odeslán jako \"?\"."},
        {2, "Upozornění: 2 znaky nemají podobu ve Windows-1250 a byly odeslány jako \"?\"."},
        {4, "Upozornění: 4 znaky nemají podobu ve Windows-1250 a byly odeslány jako \"?\"."},
        {5, "Upozornění: 5 znaků nemá podobu ve Windows-1250 a bylo odesláno jako \"?\"."},
        {12, "Upozornění: 12 znaků nemá podobu ve Windows-1250 a bylo odesláno jako \"?\"."},
        {22, "Upozornění: 22 znaků nemá podobu ve Windows-1250 a bylo odesláno jako \"?\"."},
        {101, "Upozornění: 101 znaků nemá podobu ve Windows-1250 a bylo odesláno jako \"?\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(EventText({.kind = EventKind::kTextUnencodable, .count = c.count}), c.text);
    }
    // The helper is also tested alone, with its forms in the order for 1, for 2 to 4, and for the
    // rest. Zero belongs to the rest, which the table above does not cover.
    EXPECT_EQ(CzechCount(3, "znak", "znaky", "znaků"), "3 znaky");
    EXPECT_EQ(CzechCount(0, "znak", "znaky", "znaků"), "0 znaků");
}

// What reading config.cfg met, the target that does not resolve and a ping
// that cannot leave: each names what went wrong and what is used instead.
TEST(EventText, ConfigTargetAndPingLines) {
    const TextCase cases[] = {
        {{.kind = EventKind::kConfigValueUnreadable, .count = 1, .code = 1, .text = "reliable"},
         "Chyba v config.cfg, řádek 1: \"reliable\" nelze přečíst jako typ přenosu; použita výchozí hodnota."},
        {{.kind = EventKind::kConfigValueUnreadable, .count = 9, .code = 8, .text = "1e6"},
         "Chyba v config.cfg, řádek 9: \"1e6\" nelze přečíst jako velikost fronty; použita výchozí hodnota."},
        {{.kind = EventKind::kConfigValuesMissing, .code = 6},
         "Chyba v config.cfg: soubor končí před hodnotou 6 (velikost bufferu); ta a všechny další mají výchozí "
         "hodnotu."},
        {{.kind = EventKind::kConfigPortOutOfRange, .count = 57599, .code = 99999999},
         "Upozornění: port 99999999 v config.cfg je mimo rozsah 1 až 65535; používá se port 57599 (jeho dolních 16 "
         "bitů)."},
        {{.kind = EventKind::kConfigPortOutOfRange, .count = 65535, .code = -1},
         "Upozornění: port -1 v config.cfg je mimo rozsah 1 až 65535; používá se port 65535 (jeho dolních 16 bitů)."},
        {{.kind = EventKind::kConfigPortOutOfRange, .count = 32222, .code = 65536},
         "Chyba v config.cfg: port 65536 je mimo rozsah 1 až 65535; používá se výchozí port 32222."},
        {{.kind = EventKind::kConfigPortOutOfRange, .count = 32222, .code = 0},
         "Chyba v config.cfg: port 0 je mimo rozsah 1 až 65535; používá se výchozí port 32222."},
        {{.kind = EventKind::kUnresolvedTargetDrops, .text = "deska.local"},
         "Chyba! Cílovou adresu deska.local se nepodařilo přeložit: přijaté datagramy se zahazují a nic se "
         "neodesílá."},
        {{.kind = EventKind::kPingUnreachable, .code = ENETUNREACH, .text = "10.9.9.9"},
         "Chyba! Cíl [10.9.9.9] je nedosažitelný: Network is unreachable."},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.event));
        EXPECT_EQ(EventText(c.event), c.text);
    }
    // The next two texts are built without an event, so they are checked directly and not through
    // the table. This one takes just the rejected number, with no word about a port used instead.
    EXPECT_EQ(PortOutOfRangeText(99999999), "Port 99999999 je mimo rozsah 1 až 65535.");
    EXPECT_EQ(SettingsBlockedByTransferText(),
              "Během přenosu souboru nelze změnit port, cílovou adresu ani typ přenosu: přenos by nemohl pokračovat. "
              "Počkejte na jeho konec, nebo ho zrušte.");
}

// Bytes per millisecond equal kB/s with 1 kB = 1000 bytes, so 1,000,000 bytes in 2500 ms give 400.
// Both divisions drop the remainder: 2500 ms is 2 s and 999 ms is 0 s. A time of 0 ms counts as 1
// in the speed's divisor alone, which avoids a division by zero; the seconds still read 0. The
// large rows need 64-bit arithmetic: 6,442,450,944 / 1000 is 6,442,450, and a size cut to 32 bits
// would give a far smaller speed.
TEST(EventText, TheTransferReportCountsWholeSecondsAndBytesPerMillisecond) {
    struct Case {
        std::int64_t size;
        std::int64_t elapsed_ms;
        const char* text;
    } cases[] = {
        {1'000'000, 2500, "Soubor odeslán za 2s. Průměrná rychlost 400kB/s."},
        {777, 0, "Soubor odeslán za 0s. Průměrná rychlost 777kB/s."},  // 0 ms counts as 1
        {999, 999, "Soubor odeslán za 0s. Průměrná rychlost 1kB/s."},
        {(std::int64_t{3} << 30), 1000, "Soubor odeslán za 1s. Průměrná rychlost 3221225kB/s."},
        {0, 0, "Soubor odeslán za 0s. Průměrná rychlost 0kB/s."},
        // Sizes past 4 GiB and ticks past 2^31 ms stay exact.
        {6'442'450'944, 1000, "Soubor odeslán za 1s. Průměrná rychlost 6442450kB/s."},
        {4'294'967'295, 4'294'967'295, "Soubor odeslán za 4294967s. Průměrná rychlost 1kB/s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TransferReport(c.size, c.elapsed_ms), c.text);
    }
}

// These texts take plain arguments or none and involve no event. In the last one the text's own
// length comes first and the limit second; swapping the two would still compile, as both are
// numbers, and only the expected sentence would show it.
TEST(EventText, MessageBoxes) {
    EXPECT_EQ(OpenFailureText(OpenOutcome::kCannotCreate), "Nelze vytvořit socket!");
    EXPECT_EQ(OpenFailureText(OpenOutcome::kCannotBind), "Problém s pojmenováním soketu!");
    EXPECT_EQ(TransferRunningText(), "Přenos souboru již probíhá.");
    EXPECT_EQ(TextTooLongText(1500, 1496), "Text je příliš dlouhý: 1500 znaků (nejvýše 1496).");
}

}  // namespace
