// The simulated power cuts: for known right and wrong orders of writes, renames and flushes,
// the states a power cut could leave are the ones a real disk could leave.
#include "platform/power_cut.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace edge::platform::powercut {
namespace {

using testkit::TempDir;

// Stands for a state with no "f" at all, which differs from "", a file that exists but is empty.
constexpr const char* kMissing = "<missing>";
const std::string kOld = "the old content";
const std::string kNew = "the new content, longer";

// One way of changing the file "f" (which holds kOld) to kNew, or of removing it.
struct Case {
  const char* name;
  std::function<Status(FileSystem& fs, const std::string& dir)> run;
  // Compared as whole sets, so a content the simulation fails to produce fails the test just as an
  // impossible one does.
  std::set<std::string> anytime;   // what "f" may hold after a power cut at any moment
  std::set<std::string> finished;  // ... once the last change is made
};

// Closes without a Sync, so the log holds the write with nothing that settles it, and a power cut
// may lose it, halve it or keep it.
Status writeNoFlush(FileSystem& fs, const std::string& path, std::string_view data) {
  auto f = fs.Create(path, FileAccess::kOwnerOnly, CreateMode::kTruncate);
  if (!f) return std::unexpected(f.error());
  EDGE_TRY((*f)->Write({data}));
  return (*f)->Close();
}

TEST(PowerCut, StatesFollowWhatWasFlushed) {
  // Must match the cut used for unflushed data: kNew has 23 bytes, 23 / 2 = 11, so half is "the
  // new con".
  const std::string half = kNew.substr(0, kNew.size() / 2);
  const Case cases[] = {
      {"replace: flushed file, rename, flushed folder",
       [](FileSystem& fs, const std::string& dir) -> Status {
         return ReplaceFile(fs, dir + "/f", {kNew}, FileAccess::kOwnerOnly);
       },
       {kOld, kNew},
       {kNew}},
      {"rename before the data is flushed: empty or partial under the name",
       [](FileSystem& fs, const std::string& dir) -> Status {
         EDGE_TRY(writeNoFlush(fs, dir + "/f.tmp", kNew));
         EDGE_TRY(fs.Rename(dir + "/f.tmp", dir + "/f"));
         // Flushes the names only. The rename can no longer be undone, so kOld is gone at the end,
         // but the data under the new name is still unflushed.
         return fs.SyncDir(dir);
       },
       {kOld, kNew, "", half},
       {kNew, "", half}},
      {"rename without a flush of the folder: undone",
       [](FileSystem& fs, const std::string& dir) -> Status {
         EDGE_TRY(WriteFileSynced(fs, dir + "/f.tmp", {kNew}, FileAccess::kOwnerOnly));
         // The data is already flushed, so "f" is never partial here; only the rename is open,
         // either undone (kOld) or kept (kNew).
         return fs.Rename(dir + "/f.tmp", dir + "/f");
       },
       {kOld, kNew},
       {kOld, kNew}},
      {"written in place: emptied, cut short",
       [](FileSystem& fs, const std::string& dir) -> Status {
         // kTruncate empties the file that already has the name, so no name changes and the file's
         // own flush is enough to leave just kNew at the end.
         return WriteFileSynced(fs, dir + "/f", {kNew}, FileAccess::kOwnerOnly, CreateMode::kTruncate);
       },
       {kOld, kNew, "", half},
       {kNew}},
      {"made anew without a flush of the folder: the old file may come back",
       [](FileSystem& fs, const std::string& dir) -> Status {
         // Here the old name goes before the new file takes it, which is where kMissing comes
         // from. At the end the names are either undone (kOld) or kept (kNew, already flushed).
         return WriteFileSynced(fs, dir + "/f", {kNew}, FileAccess::kOwnerOnly);
       },
       {kOld, kMissing, kNew, "", half},
       {kOld, kNew}},
      {"removed and flushed",
       [](FileSystem& fs, const std::string& dir) -> Status { return RemoveDurably(fs, dir + "/f"); },
       {kOld, kMissing},
       {kMissing}},
      {"removed without a flush: comes back",
       [](FileSystem& fs, const std::string& dir) -> Status { return fs.Remove(dir + "/f"); },
       {kOld, kMissing},
       {kOld, kMissing}},
      {"a second name keeps the data when the first goes",
       [](FileSystem& fs, const std::string& dir) -> Status {
         EDGE_TRY(fs.Link(dir + "/f", dir + "/g"));
         EDGE_TRY(fs.Remove(dir + "/f"));
         EDGE_TRY(fs.SyncDir(dir));
         // "f" is missing from the flushed names until the next SyncDir, so kMissing is possible
         // up to then. The content is kOld throughout, as it was on the disk before recording
         // began.
         EDGE_TRY(fs.Rename(dir + "/g", dir + "/f"));
         return fs.SyncDir(dir);
       },
       {kOld, kMissing},
       {kOld}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Must come before the recorder is made: what is there at that point counts as flushed, so
    // kOld itself is never lost or cut short.
    tmp.file("f", kOld);
    RecordingFileSystem rec(tmp.path());
    ASSERT_TRUE(c.run(rec, tmp.path()));
    std::set<std::string> anytime, finished;
    // Inclusive: 0 is the moment before the first change and Count() the one after the last, so n
    // changes give n + 1 moments.
    for (size_t count = 0; count <= rec.Count(); ++count) {
      for (const auto& st : rec.StatesAfter(count)) {
        // State paths are normalised by the recorder, so the key is built from Root() and not from
        // tmp.path().
        auto it = st.files.find(rec.Root() + "/f");
        const std::string f = it == st.files.end() ? kMissing : it->second;
        anytime.insert(f);
        if (count == rec.Count()) finished.insert(f);
      }
    }
    EXPECT_EQ(anytime, c.anytime) << rec.Describe(rec.Count());
    EXPECT_EQ(finished, c.finished) << rec.Describe(rec.Count());
  }
}

// A folder made without flushing the one that holds it can vanish with every file inside,
// however well those were flushed; MakeDirs flushes each parent.
TEST(PowerCut, ANewFolderNeedsItsParentFlushed) {
  for (bool viaMakeDirs : {false, true}) {
    SCOPED_TRACE(viaMakeDirs ? "MakeDirs" : "MakeDir alone");
    TempDir tmp;
    RecordingFileSystem rec(tmp.path());
    const std::string dir = tmp.sub("a/b");
    if (viaMakeDirs) {
      ASSERT_TRUE(MakeDirs(rec, dir, FileAccess::kShared));
    } else {
      ASSERT_TRUE(rec.MakeDir(tmp.sub("a"), FileAccess::kShared));
      ASSERT_TRUE(rec.MakeDir(dir, FileAccess::kShared));
    }
    // Flushes the file and its own folder a/b, but not the names "a" and "b" in the folders above.
    ASSERT_TRUE(ReplaceFile(rec, dir + "/f", {kNew}, FileAccess::kOwnerOnly));
    bool lost = false;
    for (const auto& st : rec.StatesAfter(rec.Count())) {
      auto it = st.files.find(rec.Root() + "/a/b/f");
      if (it == st.files.end()) {
        lost = true;
      } else {
        // Where the name survived, the content must be whole, with or without the parents' flush.
        EXPECT_EQ(it->second, kNew) << st.label;
      }
    }
    // One state without the file is enough to set lost; with MakeDirs no state may lack it.
    EXPECT_EQ(lost, !viaMakeDirs) << rec.Describe(rec.Count());
  }
}

// Each state is put on the disk as it is, whatever the run left there.
TEST(PowerCut, EachStateIsPutOnTheDisk) {
  TempDir tmp;
  tmp.file("f", kOld);
  tmp.file("left-alone", "x");
  RecordingFileSystem rec(tmp.path());
  ASSERT_TRUE(MakeDirs(rec, tmp.sub("d"), FileAccess::kOwnerOnly));
  ASSERT_TRUE(ReplaceFile(rec, tmp.sub("d/g"), {kNew}, FileAccess::kOwnerOnly));
  ASSERT_TRUE(RemoveDurably(rec, tmp.sub("f")));
  // Written past the recorder, so it is in no state and must be cleared away before the first
  // check.
  tmp.file("stray", "made outside the recording");
  size_t seen = 0;
  auto st = rec.ForEachPowerCut([&](size_t, const DiskState& state) {
    ++seen;
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.dir())) {
      // Rebuilds the recorder's spelling of the path, for example Root() + "/d/g", so that both
      // sides can be compared as they are.
      const std::string p = rec.Root() + "/" + e.path().lexically_relative(tmp.dir()).generic_string();
      if (e.is_directory()) {
        dirs.insert(p);
      } else {
        files[p] = testkit::readFile(e.path());
      }
    }
    EXPECT_EQ(dirs, state.dirs) << state.label;
    EXPECT_EQ(files, state.files) << state.label;
    // Checked apart from the state, so a file that no change touched cannot drop out of both the
    // state and the disk unnoticed.
    EXPECT_EQ(files.at(rec.Root() + "/left-alone"), "x") << state.label;
  });
  ASSERT_TRUE(st) << st.error().message();
  // Each of the Count() + 1 moments has at least one state, so a smaller number would mean that
  // moments were skipped.
  EXPECT_GT(seen, rec.Count());
}

}  // namespace
}  // namespace edge::platform::powercut
