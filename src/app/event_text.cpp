#include "app/event_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <system_error>

#include "reliable/reliable_file_sender.h"

namespace {

std::string DottedAddress(std::int64_t network_order) {
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(network_order);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    return dotted;
}

std::string InvalidLengthText(std::int64_t length, std::int64_t lowest, std::int64_t highest) {
    return "Chyba! Neplatná délka paketu: " + std::to_string(length) + " (povoleno " + std::to_string(lowest) + " až " +
           std::to_string(highest) + ").";
}

// "přijat 1 bajt", "přijaty 3 bajty", "přijato 5 bajtů", "přijato 22 bajtů"
// (Czech: 1, 2 to 4, the rest; the participle agrees with the noun).
std::string ReceivedBytes(std::int64_t n) {
    if (n == 1) return "přijat 1 bajt";
    if (n >= 2 && n <= 4) return "přijaty " + std::to_string(n) + " bajty";
    return "přijato " + std::to_string(n) + " bajtů";
}

}  // namespace

std::string TransferReport(std::int64_t file_size, std::int64_t elapsed_ms) {
    const std::int64_t elapsed = elapsed_ms <= 0 ? 1 : elapsed_ms;
    return "Soubor odeslán za " + std::to_string(elapsed / 1000) + "s. Průměrná rychlost " +
           std::to_string(file_size / elapsed) + "kB/s.";
}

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
            return InvalidLengthText(e.count, kMinPacketLengthBytes, kMaxPacketLengthBytes);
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
        case EventKind::kTextUnencodable:
            return "Upozornění: " + std::to_string(e.count) +
                   " znaků nemá podobu ve Windows-1250 a bylo odesláno jako \"?\".";
        case EventKind::kSettingsNotSaved:
            return "Chyba! Nastavení se nepodařilo uložit do " + e.text + ".";
    }
    return {};
}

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

std::string TextTooLongText(std::size_t bytes, std::size_t limit) {
    return "Text je příliš dlouhý: " + std::to_string(bytes) + " znaků (nejvýše " + std::to_string(limit) + ").";
}
