/*
 * Turns an Event into the Czech history line the user reads, and builds the message box texts that
 * belong to no event. EventText switches on the kind and takes the line's values from count, code,
 * elapsed_ms and text, whose meaning changes from kind to kind. The helpers in the unnamed
 * namespace render the parts that need work: an address, an errno, a config.cfg field, and words
 * that must agree with a number. Nothing is kept between calls, so the functions can be called in
 * any order.
 */
#include "app/event_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <system_error>

#include "reliable/reliable_file_sender.h"

namespace {

// The address travels in an event's 64-bit code. The cast takes its low 32 bits back unchanged,
// already in the network order s_addr wants, so swapping bytes here would reverse the address. On
// a little-endian machine 0x0100007F gives 127.0.0.1.
std::string DottedAddress(std::int64_t network_order) {
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(network_order);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    // The buffer starts zeroed and inet_ntop's result is not checked, so a failed conversion would
    // give an empty string here.
    return dotted;
}

// Both bounds are printed as allowed values, so pass them inclusive. The reliable mode's message
// is written out in EventText instead, because it adds a note on jumbo datagrams.
std::string InvalidLengthText(std::int64_t length, std::int64_t lowest, std::int64_t highest) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(length) + " (povoleno " + std::to_string(lowest) + " až " +
           std::to_string(highest) + ").";
}

// The names of config.cfg's nine values, in the file's order.
const char* ConfigFieldName(std::int64_t field) {
    // The position is the meaning: field number n is entry n - 1, so a name inserted or moved here
    // renames the fields after it in the error lines.
    static const char* const kNames[] = {"typ přenosu",          "cílová adresa",   "port",
                                         "zpoždění mezi pakety", "délka paketu",    "velikost bufferu",
                                         "velikost bloku",       "velikost fronty", "uložit jako text"};
    // Field 3 gives kNames[2], "port"; 0 or 10 gives "?" instead of reading outside the array. The
    // 9 is written by hand and must follow the table's length.
    return field >= 1 && field <= 9 ? kNames[field - 1] : "?";
}

// The value is an errno saved in the event, so later calls that change errno do not affect the
// text. The wording comes from the standard library, so this part of a line need not be Czech.
std::string ErrnoText(std::int64_t error) {
    return std::error_code(static_cast<int>(error), std::generic_category()).message();
}

// The form of a Czech word that agrees with `n`: 1, 2 to 4, the rest.
const char* CzechForm(std::int64_t n, const char* one, const char* two_to_four, const char* five_or_more) {
    // A negative number agrees like its absolute value: -3 takes the same form as 3.
    const std::int64_t magnitude = n < 0 ? -n : n;
    // The whole number is compared, not its last digit, so 0, 11 and 22 all take the third form.
    return magnitude == 1 ? one : (magnitude >= 2 && magnitude <= 4 ? two_to_four : five_or_more);
}

// "přijat 1 bajt", "přijaty 3 bajty", "přijato 5 bajtů" (the participle agrees with the noun).
std::string ReceivedBytes(std::int64_t n) {
    // CzechForm yields the participle alone and CzechCount the number with its noun, so the number
    // is printed once. Both get the same n, which keeps the two words in agreement; 0 gives
    // "přijato 0 bajtů".
    return std::string(CzechForm(n, "přijat", "přijaty", "přijato")) + " " + CzechCount(n, "bajt", "bajty", "bajtů");
}

}  // namespace

// The caller supplies the noun in the case its sentence needs: after "z" EventText passes the
// genitive "bajtu", "bajtů", "bajtů" instead of "bajt", "bajty", "bajtů".
std::string CzechCount(std::int64_t n, const char* one, const char* two_to_four, const char* five_or_more) {
    return std::to_string(n) + " " + CzechForm(n, one, two_to_four, five_or_more);
}

std::string TransferReport(std::int64_t file_size, std::int64_t elapsed_ms) {
    // Both a zero and a negative time become 1 ms, which keeps the division below from dividing by
    // zero.
    const std::int64_t elapsed = elapsed_ms <= 0 ? 1 : elapsed_ms;
    // 5000000 bytes in 2500 ms report 2s and 2000kB/s. A transfer under a second reports 0s, while
    // its rate still uses the full milliseconds.
    return "Soubor odeslán za " + std::to_string(elapsed / 1000) + "s. Průměrná rychlost " +
           std::to_string(file_size / elapsed) + "kB/s.";
}

// The switch has no default, so a compiler that checks switches over enums can point out a kind
// without a text. Before changing a case, look up in events.h what count and code hold for that
// kind: in kBoardShortWrite both are byte counts, in kConfigValueUnreadable they are a line and a
// field.
std::string EventText(const Event& e) {
    switch (e.kind) {
        case EventKind::kConnectedByPc:
            return "Spojení navázáno ze strany PC.";
        case EventKind::kConnectedByBoard:
            return "Spojení navázáno ze strany FPGA.";
        case EventKind::kDisconnectedByPc:
            return "Spojení ukončeno ze strany PC.";
        case EventKind::kDisconnectedByBoard:
            return "Spojení ukončeno ze strany FPGA.";
        case EventKind::kQueueFull:
            return "Chyba příjmu! Fronta je plná. Data budou zahazována.";
        case EventKind::kQueueFullHeld:
            return "Chyba příjmu! Fronta je plná. Příjem je pozastaven, dokud se ve frontě neuvolní místo.";
        case EventKind::kResendRequested:
            // The number follows with no space: code 7 gives "Error7".
            return "Error" + std::to_string(e.code);
        case EventKind::kIgnoredSource:
            return "Ignoruji datagramy z adresy " + DottedAddress(e.code) + " (není cílová adresa).";
        case EventKind::kOwnDatagrams:
            return "Chyba! Cílová adresa patří tomuto PC: jeho vlastní datagramy se ignorují.";
        case EventKind::kBoardReconnected:
            return "FPGA navázalo spojení znovu. Z předchozího spojení " + ReceivedBytes(e.count) +
                   "; data, která za nimi ve frontě následují, patří novému spojení.";
        case EventKind::kBoardEchoes:
            return "Chyba! FPGA posílá zpět datagramy, které mu PC poslalo: není nastaveno na UDP přenos?";
        case EventKind::kNotConnected:
            return "Chyba! Musíte nejprve navázat spojení.";
        case EventKind::kInvalidReliablePacketLength:
            return "Chyba! Neplatná délka paketu: " + std::to_string(e.count) + " (povoleno " +
                   std::to_string(kMinPacketLengthBytes) + " až " + std::to_string(kMaxPacketLengthBytes) + "; nad " +
                   std::to_string(kLongestStandardPacketLength) + " musí deska přijímat jumbo datagramy).";
        case EventKind::kInvalidPlainPacketLength:
            return InvalidLengthText(e.count, 1, kMaxUdpPayloadBytes);
        case EventKind::kCannotOpenFile:
            return "Nepodařilo se otevřít soubor!";
        case EventKind::kSendingFile:
            return "Odesílám soubor " + e.text + " ...";
        case EventKind::kConnectionClosedDuringTransfer:
            return "Spojení bylo během přenosu přerušeno.";
        case EventKind::kBoardReconnectedDuringTransfer:
            return "FPGA během přenosu navázalo spojení znovu.";
        case EventKind::kBoardShortWrite:
            // count is what the board reports stored, code what the PC sent. 900 of 1000 reads
            // "uložilo jen 900 z 1000 bajtů"; a report that is not lower, such as 1200 of 1000,
            // takes the neutral wording below, since "jen" (only) would be untrue.
            if (e.count < e.code)
                return "FPGA uložilo jen " + std::to_string(e.count) + " z " +
                       CzechCount(e.code, "bajtu", "bajtů", "bajtů") + " souboru.";
            return "FPGA neuložilo celý soubor: hlásí " + std::to_string(e.count) + " z " +
                   CzechCount(e.code, "bajtu", "bajtů", "bajtů") + ".";
        case EventKind::kReadFailed:
            return "Chyba! Čtení souboru se nezdařilo.";
        case EventKind::kSendError:
            return "Chyba! Odeslání se nezdařilo: " +
                   std::error_code(static_cast<int>(e.code), std::generic_category()).message() + ".";
        case EventKind::kSendFailed:
            return "Nepodařilo se odeslat soubor.";
        case EventKind::kTransferCancelled:
            return "Přenos zrušen!";
        case EventKind::kFileSent:
            return TransferReport(e.count, e.elapsed_ms);
        case EventKind::kCannotCreateFile:
            return "Nelze vytvořit soubor!";
        case EventKind::kSavingTo:
            return "Ukládám do " + e.text + " ...";
        case EventKind::kWriteFailed:
            return "Chyba! Zápis do souboru se nezdařil.";
        case EventKind::kSaved:
            return "Soubor uložen.";
        case EventKind::kStarted:
            return "Inicializace programu proběhla úspěšně.";
        case EventKind::kStartFailed:
            return "Chyba! Nepodařilo se inicializovat sockety.";
        case EventKind::kTextSent:
            return "Paket odeslán na adresu [" + e.text + ":" + std::to_string(e.code) + "]";
        case EventKind::kTextNotSent:
            return "Chyba! Paket se nepodařilo odeslat: " +
                   std::error_code(static_cast<int>(e.code), std::generic_category()).message() + ".";
        case EventKind::kTextUnencodable: {
            // The verb agrees with the number: 1 znak ... byl, 2 to 4 znaky ... byly, 5 znaků ... bylo.
            const std::int64_t n = e.count;
            // Both verbs change with the number, so the whole tail is chosen at once. Its ranges
            // must match those of CzechForm, which picks the noun put in front of it.
            const char* rest = n == 1               ? " nemá podobu ve Windows-1250 a byl odeslán jako \"?\"."
                               : (n >= 2 && n <= 4) ? " nemají podobu ve Windows-1250 a byly odeslány jako \"?\"."
                                                    : " nemá podobu ve Windows-1250 a bylo odesláno jako \"?\".";
            return "Upozornění: " + CzechCount(n, "znak", "znaky", "znaků") + rest;
        }
        case EventKind::kSettingsNotSaved:
            return "Chyba! Nastavení se nepodařilo uložit do " + e.text + ".";
        case EventKind::kConfigValueUnreadable:
            return "Chyba v config.cfg, řádek " + std::to_string(e.count) + ": \"" + e.text + "\" nelze přečíst jako " +
                   ConfigFieldName(e.code) + "; použita výchozí hodnota.";
        case EventKind::kConfigValuesMissing:
            return "Chyba v config.cfg: soubor končí před hodnotou " + std::to_string(e.code) + " (" +
                   ConfigFieldName(e.code) + "); ta a všechny další mají výchozí hodnotu.";
        case EventKind::kConfigPortOutOfRange:
            // The event does not say how the replacement port was found, so it is worked out here.
            // For 70000 in the file the low 16 bits are 4464: if count is 4464, the line explains
            // the truncation, and any other count is reported as the default port.
            if (e.count == (e.code & 0xFFFF))
                return "Upozornění: port " + std::to_string(e.code) + " v config.cfg je mimo rozsah " +
                       std::to_string(kLowestPort) + " až " + std::to_string(kHighestPort) + "; používá se port " +
                       std::to_string(e.count) + " (jeho dolních 16 bitů).";
            return "Chyba v config.cfg: port " + std::to_string(e.code) + " je mimo rozsah " +
                   std::to_string(kLowestPort) + " až " + std::to_string(kHighestPort) + "; používá se výchozí port " +
                   std::to_string(e.count) + ".";
        case EventKind::kUnresolvedTargetDrops:
            return "Chyba! Cílovou adresu " + e.text +
                   " se nepodařilo přeložit: přijaté datagramy se zahazují a nic se neodesílá.";
        case EventKind::kPingUnreachable:
            return "Chyba! Cíl [" + e.text + "] je nedosažitelný: " + ErrnoText(e.code) + ".";
        case EventKind::kTextEnded:
            // The history says a text was sent, never that it was acknowledged.
            return {};
    }
    // Reached only by a value that is none of the enumerators; it gives the same empty string as
    // kTextEnded.
    return {};
}

// An empty result means there is nothing to show. The two failure texts repeat kErrSocketCreate
// and kErrSocketBind of app/endpoint.h word for word, so a change of wording has to be made in
// both places.
std::string OpenFailureText(OpenOutcome outcome) {
    switch (outcome) {
        case OpenOutcome::kOpened:
            return {};
        case OpenOutcome::kCannotCreate:
            return "Nelze vytvořit socket!";
        case OpenOutcome::kCannotBind:
            return "Problém s pojmenováním soketu!";
    }
    return {};
}

std::string TransferRunningText() { return "Přenos souboru již probíhá."; }

// The port comes as a 64-bit number so that the text can show what was typed: 70000 appears as
// 70000, not wrapped to 16 bits.
std::string PortOutOfRangeText(std::int64_t port) {
    return "Port " + std::to_string(port) + " je mimo rozsah " + std::to_string(kLowestPort) + " až " +
           std::to_string(kHighestPort) + ".";
}

std::string SettingsBlockedByTransferText() {
    return "Během přenosu souboru nelze změnit port, cílovou adresu ani typ přenosu: přenos by nemohl pokračovat. "
           "Počkejte na jeho konec, nebo ho zrušte.";
}

// The sizes are in bytes while the text speaks of characters (znaků); the two agree for text in
// Windows-1250, where each character takes one byte.
std::string TextTooLongText(std::size_t bytes, std::size_t limit) {
    return "Text je příliš dlouhý: " + std::to_string(bytes) + " znaků (nejvýše " + std::to_string(limit) + ").";
}
