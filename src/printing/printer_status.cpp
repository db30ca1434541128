#include "printing/printer_status.h"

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

bool StateHoldsJobs(PrinterState s) {
  return s == PrinterState::PaperOut || s == PrinterState::CoverOpen || s == PrinterState::Offline ||
         s == PrinterState::Unreachable;
}

}  // namespace edge::printing
