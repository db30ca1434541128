#include "printing/printer_status.h"

#include <initializer_list>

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

}  // namespace edge::printing

namespace edge::printing {

bool IsTcpPrinterName(std::string_view name) {
  if (name.size() < kTcpPrinterScheme.size()) return false;
  for (size_t i = 0; i < kTcpPrinterScheme.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTcpPrinterScheme[i]) return false;
  }
  return true;
}

}  // namespace edge::printing
