// The spool across simulated power cuts: the spool's life (jobs queued, failed, expired,
// retried, printed) runs on a file system that records every change, and for each moment of it
// and each state a power cut then could leave, the spool is opened again from that state.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power_cut.h"
#include "printing/spool.h"
#include "printing/spool_os.h"
#include "printing/spool_test_util.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using spooltest::FakeClock;
using spooltest::TempDir;
using spooltest::TextJob;

// The job files of a spool directory: id -> the file's text (temporary files left out).
std::map<std::string, std::string> JobFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto entries = spoolos::ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    out[e.name.substr(0, e.name.size() - 5)] = spooltest::ReadAll(spoolos::JoinPath(dir, e.name));
  }
  return out;
}

// What the spool had made durable when one of its operations returned.
struct Moment {
  std::string what;
  size_t changes = 0;  // changes recorded by then
  std::map<std::string, std::string> jobs;
};

TEST(SpoolPowerCut, AcknowledgedJobsSurviveWholeOnceAndEndedOnesStayEnded) {
  TempDir tmp;
  const std::string dir = tmp.sub("spool");
  FakeClock clock;
  // A job from an earlier run, already on the disk.
  std::string earlier;
  {
    auto s = OpenSpool(dir, clock.fn());
    ASSERT_TRUE(s) << s.error().message();
    auto j = (*s)->Enqueue(TextJob("queued before the run", "earlier"));
    ASSERT_TRUE(j) << j.error().message();
    earlier = j->ID;
  }

  auto rec = std::make_shared<platform::powercut::RecordingFileSystem>(tmp.path());
  std::vector<Moment> moments;
  auto acknowledged = [&](std::string what) {
    moments.push_back({std::move(what), rec->Count(), JobFiles(dir)});
  };
  {
    SpoolFiles files;
    files.fs = rec;
    auto opened = OpenSpool(dir, clock.fn(), files);
    ASSERT_TRUE(opened) << opened.error().message();
    Spool& spool = **opened;
    acknowledged("open");
    // Long texts, so that a write cut short leaves a visibly partial file.
    auto enqueue = [&](const std::string& title) {
      auto j = spool.Enqueue(TextJob(std::string(3000, title[0]) + " " + title, title));
      EXPECT_TRUE(j) << j.error().message();
      acknowledged("enqueue " + title);
      return j ? j->ID : std::string();
    };
    const std::string a = enqueue("a");
    const std::string b = enqueue("b");
    spool.Fail(a, Error("printer offline"));
    acknowledged("fail a");
    spool.Done(b);
    acknowledged("done b");
    spool.Done(earlier);
    acknowledged("done earlier");
    const std::string c = enqueue("c");
    clock.advance(3h);
    EXPECT_FALSE(spool.Due().has_value());  // a and c expire
    acknowledged("expire a and c");
    EXPECT_EQ(spool.RetryFailed(), 2);
    acknowledged("retry a and c");
    spool.Done(a);
    acknowledged("done a");
  }

  size_t states = 0;
  auto st = rec->ForEachPowerCut([&](size_t count, const platform::powercut::DiskState& state) {
    ++states;
    // The last operation that had returned, and the one under way.
    const Moment* done = &moments.front();
    const Moment* underway = nullptr;
    for (const auto& m : moments) {
      if (m.changes <= count) {
        done = &m;
      } else if (underway == nullptr) {
        underway = &m;
      }
    }
    SCOPED_TRACE(state.label + "\nafter \"" + done->what + "\"" +
                 (underway ? ", during \"" + underway->what + "\"" : "") + "\n" + rec->Describe(count));
    auto reopened = OpenSpool(dir, clock.fn());
    ASSERT_TRUE(reopened) << reopened.error().message();
    const auto files = JobFiles(dir);
    // Every file is a job it loaded, and the leftovers of a write are cleared away.
    std::set<std::string> loaded, titles;
    for (const auto& s : (*reopened)->Summaries()) {
      loaded.insert(s.ID);
      EXPECT_TRUE(titles.insert(s.Title).second) << "job " << s.Title << " twice";
    }
    std::set<std::string> named;
    for (const auto& [id, text] : files) named.insert(id);
    EXPECT_EQ(loaded, named);
    for (const auto& name : spooltest::Names(dir)) EXPECT_TRUE(name.ends_with(".json")) << name;

    for (const auto& [id, text] : done->jobs) {
      const bool mayBeGone = underway != nullptr && !underway->jobs.contains(id);
      if (!files.contains(id)) {
        EXPECT_TRUE(mayBeGone) << "acknowledged job " << id << " lost";
      }
    }
    for (const auto& [id, text] : files) {
      // As the last operation left it, or as the one under way makes it: whole either way.
      auto holds = [&](const Moment* m) { return m != nullptr && m->jobs.contains(id); };
      const bool known = holds(done) || holds(underway);
      const bool whole = (holds(done) && done->jobs.at(id) == text) ||
                         (holds(underway) && underway->jobs.at(id) == text);
      EXPECT_TRUE(known) << "job " << id << " is back after its end";
      EXPECT_TRUE(!known || whole) << "job " << id << " not as written: " << text.substr(0, 80);
    }
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(states, rec->Count());
}

}  // namespace
}  // namespace edge::printing
