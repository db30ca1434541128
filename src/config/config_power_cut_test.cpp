// Saving config.json across simulated power cuts: for every moment of a save and every state a
// power cut then could leave, loading finds the old configuration or the new one, whole, and
// the new one once the save has returned.
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "config/config.h"
#include "platform/power_cut.h"

namespace edge::config {
namespace {

TEST(ConfigPowerCut, LoadingFindsTheOldFileOrTheNewOneWhole) {
  struct Case {
    const char* name;
    const char* file;  // below the recorded folder
    bool saved_before;
  } cases[] = {
      {"the first save, its folders made", "ProgramData/tarvo-edge-agent/config.json", false},
      {"a save over the last one", "config.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string path = tmp.sub(c.file);
    Config old = Config::Default(path);
    old.ServerURL = "https://old.example";
    old.Token = "old-token";
    if (c.saved_before) {
      ASSERT_TRUE(old.Save());
    }
    const std::string oldText = c.saved_before ? old.Serialize() : Config::Default(path).Serialize();

    Config next = Config::Default(path);
    next.ServerURL = "https://tarvo.example";
    next.Token = std::string(400, 't');  // long enough for a cut-short write to show
    next.Device = {"d1", "Caja 1", "workstation", "pos", "dk", "b1"};
    platform::powercut::RecordingFileSystem rec(tmp.path());
    auto saved = next.Save(rec);
    ASSERT_TRUE(saved) << saved.error().message();
    const size_t total = rec.Count();

    auto st = rec.ForEachPowerCut([&](size_t count, const platform::powercut::DiskState& state) {
      SCOPED_TRACE(state.label + "\n" + rec.Describe(count));
      auto loaded = LoadConfig(path);
      ASSERT_TRUE(loaded) << loaded.error().message();
      const std::string text = loaded->Serialize();
      if (count == total) {
        EXPECT_EQ(text, next.Serialize()) << "the save had returned";
      } else {
        EXPECT_TRUE(text == oldText || text == next.Serialize()) << text;
      }
    });
    ASSERT_TRUE(st) << st.error().message();
  }
}

}  // namespace
}  // namespace edge::config
