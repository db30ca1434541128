// States of the simulated printer and the real-time status bytes each state answers.
#include "printersim/printersim.h"

#include <array>
#include <utility>

namespace edge::printersim {

using namespace std::literals;

namespace {

constexpr std::array kStateNames = {
    std::pair{PrinterState::kReady, "ready"sv},
    std::pair{PrinterState::kPaperNearEnd, "paper_near_end"sv},
    std::pair{PrinterState::kPaperOut, "paper_out"sv},
    std::pair{PrinterState::kCoverOpen, "cover_open"sv},
    std::pair{PrinterState::kOffline, "offline"sv},
    std::pair{PrinterState::kCutterError, "cutter_error"sv},
    std::pair{PrinterState::kOff, "off"sv},
};

// The real-time status bytes of the Epson TM-series printers (DLE EOT n). Every answer has bits
// 1 and 4 set and bits 0 and 7 clear (0x12 is "nothing to report"): that fixed pattern is how a
// host tells a status byte from other bytes coming back on the connection.
//
//   n  byte                bit 2               bit 3               bit 5               bit 6
//   1  printer status      drawer pin 3 high   offline             waiting for online  feed button
//                                                                  recovery            pressed
//   2  offline cause       cover open          paper being fed by  printing stopped    error
//                                              the feed button     at paper end
//   3  error cause         recoverable         autocutter error    unrecoverable       auto-recoverable
//                          (mechanical) error                      error               error
//   4  roll paper sensor   near end            near end            paper end           paper end
//                          (bits 2 and 3 are one sensor, as are bits 5 and 6)
//
// What each simulated state answers (the TM printers go offline while the paper is out, the
// cover is open or an error is pending):
//
//   state            n=1    n=2    n=3    n=4
//   ready            0x12   0x12   0x12   0x12
//   paper_near_end   0x12   0x12   0x12   0x1E   printing goes on
//   paper_out        0x1A   0x32   0x12   0x7E   the near-end sensor is past the paper too
//   cover_open       0x1A   0x16   0x12   0x12
//   offline          0x1A   0x12   0x12   0x12   offline with no cause (the online switch)
//   cutter_error     0x1A   0x52   0x1A   0x12   a jammed autocutter
constexpr uint8_t kFixed = 0x12;
constexpr uint8_t kBit2 = 0x04, kBit3 = 0x08, kBit5 = 0x20, kBit6 = 0x40;

}  // namespace

std::string_view StateName(PrinterState s) {
  for (const auto& [state, name] : kStateNames) {
    if (state == s) return name;
  }
  return "?";
}

std::optional<PrinterState> ParseState(std::string_view name) {
  for (const auto& [state, n] : kStateNames) {
    if (n == name) return state;
  }
  return std::nullopt;
}

const std::vector<PrinterState>& AllStates() {
  static const std::vector<PrinterState> all = [] {
    std::vector<PrinterState> v;
    for (const auto& entry : kStateNames) v.push_back(entry.first);
    return v;
  }();
  return all;
}

uint8_t StatusByte(PrinterState s, int n) {
  const bool offline = s == PrinterState::kPaperOut || s == PrinterState::kCoverOpen ||
                       s == PrinterState::kOffline || s == PrinterState::kCutterError;
  switch (n) {
    case 1:
      return kFixed | (offline ? kBit3 : 0);
    case 2:
      if (s == PrinterState::kCoverOpen) return kFixed | kBit2;
      if (s == PrinterState::kPaperOut) return kFixed | kBit5;
      if (s == PrinterState::kCutterError) return kFixed | kBit6;
      return kFixed;
    case 3:
      return kFixed | (s == PrinterState::kCutterError ? kBit3 : 0);
    case 4:
      if (s == PrinterState::kPaperOut) return kFixed | kBit2 | kBit3 | kBit5 | kBit6;
      if (s == PrinterState::kPaperNearEnd) return kFixed | kBit2 | kBit3;
      return kFixed;
    default:
      return 0;
  }
}

}  // namespace edge::printersim
