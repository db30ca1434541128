// Direct network printers: the raw job over a connection of its own, the status query, and the
// print systems' handling of "tcp://" names.
#include "printing/tcp_printer.h"

#include <fmt/core.h>

#include <array>
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/text.h"
#include "net/tcp_conn.h"
#include "platform/process.h"

namespace edge::printing {

namespace {

// After the last byte of a job the agent waits this long at most for the printer to close its
// side. Most printers close as soon as they see the end of the stream; one that keeps the
// connection open (until its buffer is printed, or for ever) gets the socket closed then, after
// every byte has been handed over.
constexpr std::chrono::seconds kJobCloseWait{2};

// The queries, in the order asked: printer status, offline cause, roll paper sensor.
constexpr std::array<uint8_t, 3> kQueries = {1, 2, 4};
// A reply is one byte; a few more are read so that a peer sending anything else is noticed.
constexpr size_t kReplyRead = 16;

std::string endpointText(const PrinterEndpoint& ep) {
  const bool v6 = ep.host.find(':') != std::string::npos;
  return fmt::format("tcp://{}{}{}:{}", v6 ? "[" : "", ep.host, v6 ? "]" : "", ep.port);
}

}  // namespace

PrinterState QueryPrinterStatus(const Context& ctx, const PrinterEndpoint& ep,
                                std::chrono::milliseconds reply_limit) {
  auto conn = net::TcpConn::Dial(ctx, ep.host, ep.port, kPrinterConnectLimit);
  // A query the caller gave up on says nothing about the printer.
  if (!conn) return ctx.done() ? PrinterState::Unknown : PrinterState::Unreachable;
  std::array<std::optional<uint8_t>, kQueries.size()> replies;
  for (size_t i = 0; i < kQueries.size(); ++i) {
    const std::array<char, 3> query = {0x10, 0x04, static_cast<char>(kQueries[i])};
    if (!conn->Write(ctx, std::string_view(query.data(), query.size()), reply_limit)) break;
    auto reply = conn->Read(ctx, kReplyRead, reply_limit);
    // No answer, more than one byte for one query or a byte that is no status (not a printer's
    // answer, or one out of step): the printer is not asked further, and what it said so far
    // is all there is.
    if (!reply || reply->size() != 1 || !isStatusByte(static_cast<uint8_t>((*reply)[0]))) break;
    replies[i] = static_cast<uint8_t>((*reply)[0]);
  }
  // Nothing of value can come after the last answer: no wait for the printer's end.
  conn->Close(ctx, std::chrono::milliseconds(0));
  return DecodeStatus(replies[0], replies[1], replies[2]);
}

Status TcpRawPrint(const Context& caller, const PrinterEndpoint& ep, std::string_view data,
                   net::Reach reach) {
  // A job nobody bounds still ends: a printer that stops taking bytes (out of paper with a full
  // buffer) would otherwise hold the job for ever. The limit is the one of every outside program.
  const Context ctx = caller.with_timeout(platform::kDefaultProcessTimeLimit);
  const std::string where = endpointText(ep);
  auto conn = net::TcpConn::Dial(ctx, ep.host, ep.port, kPrinterConnectLimit, reach);
  if (!conn) return fail(conn.error().wrap(where + ": connect"));
  if (auto st = conn->Write(ctx, data); !st) return fail(st.error().wrap(where + ": write"));
  conn->Close(ctx, kJobCloseWait);
  return {};
}

Status tcpRawPrintFile(const Context& ctx, const std::string& name, const std::string& path) {
  auto ep = ParseTcpPrinter(name);
  if (!ep) return fail(ep.error());
  std::ifstream in(u8path(path), std::ios::binary);
  if (!in) return fail(fmt::format("open {}: cannot read the file", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("read {}: cannot read the file", path));
  return TcpRawPrint(ctx, *ep, data);
}

Result<PrintResult> tcpPrintText(const Context& ctx, const std::string& name,
                                 std::string_view data, net::Reach reach) {
  PrintResult res;
  res.Printer = name;
  res.Mode = "text";
  res.Copies = 1;
  res.Bytes = static_cast<int64_t>(data.size());
  auto ep = ParseTcpPrinter(name);
  if (!ep) return fail(ep.error());
  if (auto st = TcpRawPrint(ctx, *ep, data, reach); !st) return fail(st.error());
  res.Transport = std::string(kTransportTcpRaw);
  return res;
}

Error tcpPdfRefusal(std::string_view name) {
  return Error(fmt::format(
      "printer {} is a direct network printer: its port takes printer bytes, not a PDF",
      quote(name)));
}

std::optional<PrinterState> tcpReadState(const Context& ctx, const std::string& name) {
  auto ep = ParseTcpPrinter(name);
  if (!ep) return std::nullopt;
  return QueryPrinterStatus(ctx, *ep);
}

}  // namespace edge::printing
