// The payload of the server's print command, through the whole command (decoding, validation,
// rendering, copies) to a print system that records what it is given. No HTTP client: a URL
// job fails at its fetch. Properties: a payload refused as bad prints nothing; a job that
// succeeds sent between 1 and 99 copies, each the size its answer reports, and a PDF went to
// the PDF path once with the copy count.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "printing/print_command.h"
#include "printing/printers.h"

using namespace edge;

namespace {

class RecordingPrinters final : public printing::PrintSystem {
 public:
  int text_jobs = 0;
  int pdf_jobs = 0;
  int pdf_copies = 0;
  size_t last_size = 0;

  Result<std::vector<protocol::Printer>> Printers(const Context&) override {
    return std::vector<protocol::Printer>{{"Caja", true}};
  }
  edge::Status RawPrint(const Context&, const std::string&, const std::string&) override {
    return fail("not used");
  }
  Result<printing::PrintResult> PrintText(const Context&, const std::string& printer,
                                          std::string_view data) override {
    ++text_jobs;
    last_size = data.size();
    return printing::PrintResult{printer, "text", "fake", 1, static_cast<int64_t>(data.size())};
  }
  Result<printing::PrintResult> PrintPDF(const Context&, const std::string& printer,
                                         std::string_view data, int copies) override {
    ++pdf_jobs;
    pdf_copies = copies;
    last_size = data.size();
    return printing::PrintResult{printer, "pdf", "fake", copies,
                                 static_cast<int64_t>(data.size())};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordingPrinters printers;
  printing::PrintEnv env;
  env.printers = &printers;
  env.sleep = [](const Context&, std::chrono::steady_clock::duration) { return true; };
  const Context ctx = Context::background();

  auto r = printing::cmdPrint(env, ctx, json::Raw{std::string(fuzz::AsText(data, size))});
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty(), "a failure says why");
    if (printing::isPermanentPrintError(r.error())) {
      FUZZ_CHECK(printers.text_jobs == 0 && printers.pdf_jobs == 0,
                 "a payload refused as bad prints nothing");
    }
    return 0;
  }
  FUZZ_CHECK(r->Copies >= 1 && r->Copies <= printing::kMaxCopies, "1 to 99 copies");
  if (r->Mode == "pdf") {
    FUZZ_CHECK(printers.pdf_jobs == 1 && printers.text_jobs == 0, "a PDF is sent once");
    FUZZ_CHECK(printers.pdf_copies == r->Copies, "with the copy count");
  } else {
    FUZZ_CHECK(printers.pdf_jobs == 0 && printers.text_jobs == r->Copies,
               "raw data is sent once per copy");
  }
  FUZZ_CHECK(static_cast<size_t>(r->Bytes) == printers.last_size,
             "the answer reports the size sent");
  return 0;
}
