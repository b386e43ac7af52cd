// The history-log texts of the reliable link, shown to the user as they are.
#pragma once

namespace link_text {

inline constexpr char kQueueFull[] = "Chyba příjmu! Fronta je plná. Data budou zahazována.";
inline constexpr char kConnectedByPc[] = "Spojení navázáno ze strany PC.";
inline constexpr char kConnectedByBoard[] = "Spojení navázáno ze strany FPGA.";
inline constexpr char kDisconnectedByPc[] = "Spojení ukončeno ze strany PC.";
inline constexpr char kDisconnectedByBoard[] = "Spojení ukončeno ze strany FPGA.";
// Followed directly by the number the board asked for, e.g. "Error17".
inline constexpr char kResendPrefix[] = "Error";

inline constexpr char kNotConnected[] = "Chyba! Musíte nejprve navázat spojení.";
inline constexpr char kCannotOpen[] = "Nepodařilo se otevřít soubor!";
// "Odesílám soubor " + full path + " ..."
inline constexpr char kSendingPrefix[] = "Odesílám soubor ";
inline constexpr char kSendingSuffix[] = " ...";
inline constexpr char kSendFailed[] = "Nepodařilo se odeslat soubor.";
// Why a reliable transfer ended early, each followed by kSendFailed.
inline constexpr char kConnectionClosedDuringTransfer[] = "Spojení bylo během přenosu přerušeno.";
inline constexpr char kConnectionRestartedDuringTransfer[] = "FPGA během přenosu navázalo spojení znovu.";
inline constexpr char kReadFailed[] = "Chyba! Čtení souboru se nezdařilo.";
// "Chyba! Odeslání se nezdařilo: " + the system's reason + "."
inline constexpr char kSendErrorPrefix[] = "Chyba! Odeslání se nezdařilo: ";
// Typed text refused while a reliable file transfer runs.
inline constexpr char kTransferRunning[] = "Přenos souboru již probíhá.";

}  // namespace link_text
