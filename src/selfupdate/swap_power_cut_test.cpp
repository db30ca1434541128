// The executable swap across simulated power cuts: for every moment of a swap and every state a
// power cut then could leave, the start-up's clean-up runs, and the executable's name holds a
// whole build, the old or the new one (the new one once the swap has returned). Where the old
// file can only be moved aside (Windows, file systems without hard links) the name is empty for
// one step: then ".old" and ".new" are both whole and both kept, as the README's recovery needs.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "platform/power_cut.h"
#include "selfupdate/updater.h"

namespace edge::selfupdate {
namespace {

namespace fs = std::filesystem;

TEST(SwapPowerCut, TheExecutableIsAWholeBuildAfterAnyPowerCut) {
  const std::string oldBuild = "old build " + std::string(500, 'o');
  const std::string newBuild = "new build " + std::string(700, 'n');
#ifdef _WIN32
  const bool ways[] = {false};  // a running image is only ever moved there
#else
  const bool ways[] = {true, false};
#endif
  for (bool linked : ways) {
    SCOPED_TRACE(linked ? "kept aside as a second name" : "moved aside");
    testkit::TempDir tmp;
    const std::string exe = tmp.file("agent", oldBuild);
    tmp.file("agent.old", "a build from before, still left");
    auto rec = std::make_shared<platform::powercut::RecordingFileSystem>(tmp.path());
    if (!linked) rec->RefuseLinks();
    auto swapped = swapBinary(exe, newBuild, *SystemExeFiles(rec));
    ASSERT_TRUE(swapped) << swapped.error().message();
    const size_t total = rec->Count();

    bool gap = false;
    auto st = rec->ForEachPowerCut([&](size_t count, const platform::powercut::DiskState& state) {
      SCOPED_TRACE(state.label + "\n" + rec->Describe(count));
      // What the agent does first when it starts.
      cleanupOldBinary([&]() -> Result<std::string> { return exe; }, *SystemExeFiles());
      if (fs::exists(exe)) {
        const std::string now = testkit::readFile(exe);
        if (count == total) {
          EXPECT_EQ(now, newBuild) << "the swap had returned";
        } else {
          EXPECT_TRUE(now == oldBuild || now == newBuild)
              << now.substr(0, 20) << "… " << now.size() << " bytes";
        }
        EXPECT_FALSE(fs::exists(exe + ".old"));
        EXPECT_FALSE(fs::exists(exe + ".new"));
        return;
      }
      gap = true;
      EXPECT_FALSE(linked) << "no executable although the old one had a second name";
      EXPECT_EQ(testkit::readFile(exe + ".old"), oldBuild);
      EXPECT_EQ(testkit::readFile(exe + ".new"), newBuild);
    });
    ASSERT_TRUE(st) << st.error().message();
    // The moved-aside swap does have its empty step, and the simulation reaches it.
    EXPECT_EQ(gap, !linked);
  }
}

}  // namespace
}  // namespace edge::selfupdate
