// Spool job files as the spool reads them at start. Properties: a job that reads writes back to
// a file that reads as the same job (the direct writer's bytes equal the JSON tree's); opening a
// spool over the file either loads the job or moves the file aside as rejected, leaves a file
// under another name alone, and once every loaded job is done only those are left (nothing
// prints again at the next start).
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
  // As a job file, under a name the spool never writes, and as the temporary file of a write cut
  // short.
  const std::string job_file = dir + "/0123456789abcdef.json";
  fuzz::WriteFile(job_file, text);
  fuzz::WriteFile(dir + "/moved.json", text);
  fuzz::WriteFile(job_file + ".tmp", text);
  auto spool = printing::OpenSpool(dir, [] { return now; });
  FUZZ_CHECK(spool.has_value(), "the spool opens");
  const bool loaded = !(*spool)->Summaries().empty();
  for (const auto& s : (*spool)->Summaries()) (*spool)->Done(s.ID);
  FUZZ_CHECK(!std::filesystem::exists(job_file), "a job file is loaded and done, or moved aside");
  FUZZ_CHECK(!std::filesystem::exists(job_file + ".tmp"), "a temporary file is cleared away");
  FUZZ_CHECK(std::filesystem::exists(job_file + ".rejected") != loaded, "what is not loaded is kept aside");
  FUZZ_CHECK(std::filesystem::exists(dir + "/moved.json"), "a file under another name is left alone");
  std::filesystem::remove(job_file + ".rejected");
  std::filesystem::remove(dir + "/moved.json");
  FUZZ_CHECK(std::filesystem::is_empty(dir), "nothing else is left");
  return 0;
}
