// config.json as the agent loads it from the disk. Properties: a configuration that loads saves
// to a text that loads again, and saving that changes nothing more (normalisation must not grow
// the file at each save). The merge with a device configuration takes the same bytes as the
// server's JSON.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "config/config.h"
#include "fuzz_util.h"

using namespace edge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/config.json";
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::WriteFile(path, text);
  auto cfg = config::LoadConfig(path);
  if (!cfg) return 0;

  (void)cfg->ValidateForRun();
  (void)cfg->LoginURL();
  (void)cfg->StatusURL();
  (void)cfg->PairURL("123456");
  (void)cfg->ConnectURL();
  (void)config::Masked(*cfg).Serialize();
  if (auto doc = json::parse(text); doc && doc->is_object()) (void)cfg->Effective(*doc);

  const std::string saved = cfg->Serialize();
  fuzz::WriteFile(path, saved);
  auto reloaded = config::LoadConfig(path);
  FUZZ_CHECK(reloaded.has_value(), "a saved configuration loads again");
  FUZZ_CHECK(reloaded->Serialize() == saved, "saving a loaded configuration again changes nothing");
  return 0;
}
