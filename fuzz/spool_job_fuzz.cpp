// Spool job files as the spool reads them at start. Properties: a job that reads writes back to
// a file that reads as the same job (the direct writer's bytes equal the JSON tree's); opening a spool over the file either loads the job or
// deletes the file, and once every loaded job is done the directory is empty (nothing prints
// again at the next start).
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "fuzz_util.h"
#include "printing/spool.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto job = printing::DecodeSpoolJob(text)) {
    (void)job->String();
    const std::string file = printing::JobFileText(*job);
    FUZZ_CHECK(file == json::dump(printing::ToJSON(*job)),
               "the direct job writer keeps the tree writer's bytes");
    auto back = printing::DecodeSpoolJob(file);
    FUZZ_CHECK(back.has_value(), "a job written by the spool reads again");
    FUZZ_CHECK(*back == *job, "a job survives writing and reading");
  }

  static const std::string dir = fuzz::ScratchDir() + "/spool";
  static const printing::SpoolTime now = std::chrono::system_clock::now();
  std::filesystem::create_directories(dir);
  // Under another name than its id, as a job file moved by hand, and the temporary file of a
  // write cut short.
  fuzz::WriteFile(dir + "/moved.json", text);
  fuzz::WriteFile(dir + "/0123456789abcdef.json.tmp", text);
  auto spool = printing::OpenSpool(dir, [] { return now; });
  FUZZ_CHECK(spool.has_value(), "the spool opens");
  for (const auto& s : (*spool)->Summaries()) (*spool)->Done(s.ID);
  FUZZ_CHECK(std::filesystem::is_empty(dir), "no file is left once every job is done");
  return 0;
}
