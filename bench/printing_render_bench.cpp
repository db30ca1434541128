// Ticket rendering throughput: how many receipts per second one core turns into ESC/POS bytes.
// A print job renders once per attempt; the spool worker and parallel print commands render on
// their own threads, so single-thread throughput is the figure that matters.
#include <string>

#include <benchmark/benchmark.h>

#include "printing/escpos.h"

namespace {

using edge::printing::PrinterProfile;
using edge::printing::ResolveProfile;
using edge::protocol::Ticket;
using edge::protocol::TicketLine;

// Times two separate pieces of the printing code on input built before the loop starts. L and Row
// make single ticket lines, Receipt assembles them into one fixed ticket, and BM_RenderTicket
// renders that same ticket again and again for a named printer profile. BM_StripDrawerKick needs
// no ticket: it filters a generated byte stream. L leaves Left, Right and Data unset, so lines
// that need them have them filled in by the caller.
TicketLine L(std::string kind, std::string text = "", std::string align = "", bool bold = false,
             int size = 0) {
  TicketLine l;
  l.Kind = std::move(kind);
  l.Text = std::move(text);
  l.Align = std::move(align);
  l.Bold = bold;
  l.Size = size;
  return l;
}

// Text and alignment stay empty: a row's content is in Left and Right.
TicketLine Row(std::string left, std::string right, bool bold = false, int size = 0) {
  TicketLine l = L("row", "", "", bold, size);
  l.Left = std::move(left);
  l.Right = std::move(right);
  return l;
}

// A busy café receipt: header, twelve items (some wrapping), taxes, total, barcode, QR, cut.
Ticket Receipt() {
  Ticket t;
  t.Title = "Ticket 0042";
  t.Lines.push_back(L("text", "Cafetería Ñandú", "center", true, 2));
  t.Lines.push_back(L("text", "C/ Mayor 1 – 28013 Madrid · NIF B12345678", "center"));
  t.Lines.push_back(L("text", "Mesa 7 — Camarero: José · 14/11/2026 09:30", "center"));
  t.Lines.push_back(L("rule"));
  // Pairs of left and right text. Each price ends in a euro sign, so every row carries non-ASCII
  // text.
  const char* items[][2] = {
      {"2 x Café con leche", "5,00 €"},
      {"1 x Tostada de pan integral con tomate, aceite de oliva virgen extra y jamón ibérico",
       "6,50 €"},
      {"1 x Zumo de naranja natural", "3,20 €"},
      {"3 x Croissant a la plancha con mantequilla", "7,50 €"},
      {"1 x Agua mineral 50 cl", "1,80 €"},
      {"2 x Churros con chocolate", "8,40 €"},
      {"1 x Bocadillo de tortilla española", "4,90 €"},
      {"1 x Té verde “sencha”", "2,10 €"},
      {"1 x Caña", "2,00 €"},
      {"1 x Ración de patatas bravas…", "5,50 €"},
      {"1 x Descuento cliente habitual", "-2,00 €"},
      {"1 x Pan", "0,90 €"},
  };
  for (const auto& item : items) t.Lines.push_back(Row(item[0], item[1]));
  t.Lines.push_back(L("rule"));
  t.Lines.push_back(Row("Base imponible", "40,73 €"));
  t.Lines.push_back(Row("IVA 10%", "4,07 €"));
  t.Lines.push_back(Row("TOTAL", "44,80 €", true, 2));
  // The empty text, alignment and bold are spelled out only to reach the last argument, Size.
  t.Lines.push_back(L("feed", "", "", false, 1));
  t.Lines.push_back(L("text", "¡Gracias por su visita! Conserve este ticket para cambios y "
                              "devoluciones durante 15 días.",
                      "center"));
  TicketLine bc = L("barcode");
  bc.Data = "T-0042-20261114";
  t.Lines.push_back(bc);
  TicketLine qr = L("qr");
  qr.Data = "https://tarvo.example/t/0042?h=9a6b6b18c6&total=44.80";
  t.Lines.push_back(qr);
  t.Lines.push_back(L("cut"));
  return t;
}

void BM_RenderTicket(benchmark::State& state, const char* profile_name) {
  const Ticket ticket = Receipt();
  const PrinterProfile profile = ResolveProfile(profile_name);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = edge::printing::RenderTicket(ticket, true, profile);
    // Counts rendered output, so bytes per second depends on the profile, while items per second
    // counts receipts.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
// The second argument names the variant in the report; the third arrives as profile_name.
BENCHMARK_CAPTURE(BM_RenderTicket, escpos_80, "escpos-80");
BENCHMARK_CAPTURE(BM_RenderTicket, escpos_58, "escpos-58");
BENCHMARK_CAPTURE(BM_RenderTicket, plain_80, "plain-80");

// The loopback API filters every locally submitted raw job; a 64 KiB raster-ish stream.
void BM_StripDrawerKick(benchmark::State& state) {
  std::string data;
  // Gives exactly 65,536 bytes. As 251 is prime, any 251 bytes in a row hold each value from 0 to
  // 250 once: 0, 37, 74 and so on. ESC (27) is thus always followed by 64 and DLE (16) by 53, so
  // the pairs ESC p, ESC BEL and DLE DC4 never occur in the stream.
  for (int i = 0; data.size() < 64 * 1024; ++i) data.push_back(static_cast<char>((i * 37) % 251));
  for (auto _ : state) {
    std::string out = edge::printing::stripDrawerKick(data);
    benchmark::DoNotOptimize(out);
  }
  // Input bytes here, whatever length the filter returns.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_StripDrawerKick);

}  // namespace
