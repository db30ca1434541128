// Printer states: their names and texts, the decoding of an ESC/POS printer's status bytes and
// of the Windows spooler's status bits, and the names of direct network printers.
#include "printing/printer_status.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "net/tcp_address.h"

namespace edge::printing {

std::string_view StateName(PrinterState s) {
  switch (s) {
    case PrinterState::Ready: return "ready";
    case PrinterState::PaperNearEnd: return "paper_near_end";
    case PrinterState::PaperOut: return "paper_out";
    case PrinterState::CoverOpen: return "cover_open";
    case PrinterState::Offline: return "offline";
    case PrinterState::Error: return "error";
    case PrinterState::Unreachable: return "unreachable";
    case PrinterState::Unknown: break;
  }
  return "unknown";
}

std::string_view StateText(PrinterState s) {
  switch (s) {
    case PrinterState::Ready: return "lista";
    case PrinterState::PaperNearEnd: return "poco papel";
    case PrinterState::PaperOut: return "sin papel";
    case PrinterState::CoverOpen: return "tapa abierta";
    case PrinterState::Offline: return "fuera de línea";
    case PrinterState::Error: return "error";
    case PrinterState::Unreachable: return "sin conexión";
    case PrinterState::Unknown: break;
  }
  return "estado desconocido";
}

std::string_view StateLogText(PrinterState s) {
  switch (s) {
    case PrinterState::Ready: return "ready";
    case PrinterState::PaperNearEnd: return "paper near end";
    case PrinterState::PaperOut: return "paper out";
    case PrinterState::CoverOpen: return "cover open";
    case PrinterState::Offline: return "offline";
    case PrinterState::Error: return "error";
    case PrinterState::Unreachable: return "unreachable";
    case PrinterState::Unknown: break;
  }
  return "status unknown";
}

std::optional<PrinterState> StateFromName(std::string_view name) {
  for (auto s : {PrinterState::Ready, PrinterState::PaperNearEnd, PrinterState::PaperOut,
                 PrinterState::CoverOpen, PrinterState::Offline, PrinterState::Error,
                 PrinterState::Unreachable, PrinterState::Unknown}) {
    if (StateName(s) == name) return s;
  }
  return std::nullopt;
}

std::string AlertText(std::string_view printer, PrinterState s) {
  // The warning sign with the emoji variation selector, so it is drawn in colour.
  std::string out = "\u26A0\uFE0F ";
  out += printer;
  out += ": ";
  out += StateText(s);
  return out;
}

bool StateHoldsJobs(PrinterState s) {
  return s == PrinterState::PaperOut || s == PrinterState::CoverOpen || s == PrinterState::Offline ||
         s == PrinterState::Unreachable;
}

namespace {

// Every real-time status byte has bits 1 and 4 set and bits 0 and 7 clear: how a host tells
// an answer from other bytes coming back on the connection.
constexpr uint8_t kStatusMask = 0x93;
constexpr uint8_t kStatusFixed = 0x12;

// n=1: the printer is offline (it goes offline by itself while paper, cover or an error stop it).
constexpr uint8_t kN1Offline = 0x08;
// n=2: why it is offline.
constexpr uint8_t kN2CoverOpen = 0x04;
constexpr uint8_t kN2PaperEndStop = 0x20;
constexpr uint8_t kN2Error = 0x40;
// n=4: the roll paper sensors, each reported on two bits.
constexpr uint8_t kN4NearEnd = 0x0C;
constexpr uint8_t kN4PaperEnd = 0x60;

std::optional<uint8_t> usable(std::optional<uint8_t> b) {
  if (b && isStatusByte(*b)) return b;
  return std::nullopt;
}

}  // namespace

bool isStatusByte(uint8_t b) { return (b & kStatusMask) == kStatusFixed; }

PrinterState DecodeStatus(std::optional<uint8_t> n1, std::optional<uint8_t> n2,
                          std::optional<uint8_t> n4) {
  n1 = usable(n1);
  n2 = usable(n2);
  n4 = usable(n4);
  auto has = [](std::optional<uint8_t> b, uint8_t bits) { return b && (*b & bits) != 0; };
  // The cause before its consequence: offline is reported alone only when no answer says why.
  // Paper first: it is what the person at the till can fix, and a printer out of paper often
  // reports more than one thing at once.
  if (has(n4, kN4PaperEnd) || has(n2, kN2PaperEndStop)) return PrinterState::PaperOut;
  if (has(n2, kN2CoverOpen)) return PrinterState::CoverOpen;
  if (has(n2, kN2Error)) return PrinterState::Error;
  if (has(n1, kN1Offline)) return PrinterState::Offline;
  // The states in which printing goes on are claimed only on all three answers: a printer that
  // stopped answering halfway may hold a fault that the missing answer would have shown.
  if (!n1 || !n2 || !n4) return PrinterState::Unknown;
  if (has(n4, kN4NearEnd)) return PrinterState::PaperNearEnd;
  return PrinterState::Ready;
}

bool IsTcpPrinterName(std::string_view name) { return net::HasTcpScheme(name); }

Result<PrinterEndpoint> ParseTcpPrinter(std::string_view name) {
  auto a = config::ParseTcpPrinterName(name);
  if (!a) return fail(a.error());
  return PrinterEndpoint{std::move(a->host), a->port};
}

std::optional<PrinterEndpoint> SocketDeviceEndpoint(std::string_view device_uri) {
  constexpr std::string_view kSocket = "socket://";
  if (device_uri.size() < kSocket.size() ||
      !equal_fold_ascii(device_uri.substr(0, kSocket.size()), kSocket)) {
    return std::nullopt;
  }
  std::string_view rest = device_uri.substr(kSocket.size());
  // The socket backend's options follow the address ("/?waiteof=false"); they are its own.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto a = net::ParseHostPort(authority, kRawPrinterPort);
  if (!a) return std::nullopt;
  return PrinterEndpoint{std::move(a->host), a->port};
}

namespace {

// The PRINTER_STATUS_* bits of the Windows spooler (winspool.h), and the state each stands for,
// the first match winning. The bits that tell of work under way (printing, busy, warming up,
// power save ...) say nothing about whether a ticket can print and map to no state.
constexpr uint32_t kPaused = 0x00000001;
constexpr uint32_t kError = 0x00000002;
constexpr uint32_t kPaperJam = 0x00000008;
constexpr uint32_t kPaperOut = 0x00000010;
constexpr uint32_t kPaperProblem = 0x00000040;
constexpr uint32_t kOffline = 0x00000080;
constexpr uint32_t kOutputBinFull = 0x00000800;
constexpr uint32_t kNotAvailable = 0x00001000;
constexpr uint32_t kNoToner = 0x00040000;
constexpr uint32_t kPagePunt = 0x00080000;
constexpr uint32_t kUserIntervention = 0x00100000;
constexpr uint32_t kOutOfMemory = 0x00200000;
constexpr uint32_t kDoorOpen = 0x00400000;
constexpr uint32_t kServerOffline = 0x02000000;

constexpr std::array kSpoolerStates = {
    std::pair{kPaperOut, PrinterState::PaperOut},
    std::pair{kDoorOpen, PrinterState::CoverOpen},
    // A jam, a paper problem or a printer waiting for someone needs a person at the printer;
    // like any error, the job is tried (and fails) rather than held.
    std::pair{kError | kPaperJam | kPaperProblem | kUserIntervention | kNoToner | kOutputBinFull |
                  kOutOfMemory | kPagePunt,
              PrinterState::Error},
    // A paused queue keeps what it is sent until someone resumes it: the ticket waits here
    // instead, where the till can see why.
    std::pair{kOffline | kNotAvailable | kServerOffline | kPaused, PrinterState::Offline},
};

}  // namespace

std::optional<PrinterState> StateFromSpoolerStatus(uint32_t status) {
  for (const auto& [bits, state] : kSpoolerStates) {
    if ((status & bits) != 0) return state;
  }
  return std::nullopt;
}

}  // namespace edge::printing
