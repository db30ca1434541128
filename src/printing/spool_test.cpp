#include "printing/spool.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "printing/spool_os.h"
#include "printing/spool_test_util.h"

namespace edge::printing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using spooltest::BaseTime;
using spooltest::FakeClock;
using spooltest::JobPath;
using spooltest::Names;
using spooltest::ReadAll;
using spooltest::ScopedTZ;
using spooltest::TempDir;
using spooltest::TextJob;

std::unique_ptr<Spool> MustOpen(const std::string& dir, FakeClock& clock) {
  auto s = OpenSpool(dir, clock.fn());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

SpoolJob MustEnqueue(Spool& s, const protocol::PrintPayload& p) {
  auto j = s.Enqueue(p);
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
  return j ? *j : SpoolJob{};
}

void WriteRaw(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

SpoolTime At(std::string_view text) {
  auto t = ParseSpoolTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : SpoolTime{};
}

// ---------------------------------------------------------------- times

TEST(SpoolTime, FormatsFullPrecisionWithTheOffset) {
  using namespace std::chrono;
  const SpoolTime whole = sys_days(2026y / November / 14) + 9h + 30min;
  struct Case {
    SpoolTime t;
    seconds offset;
    const char* want;
  };
  const Case cases[] = {
      {whole, 0s, "2026-11-14T09:30:00Z"},
      {whole + 500ms, 0s, "2026-11-14T09:30:00.5Z"},
      {whole + 123456789ns, 0s, "2026-11-14T09:30:00.123456789Z"},
      {whole + 100ns, 0s, "2026-11-14T09:30:00.0000001Z"},
      {whole + 120ms, 1h, "2026-11-14T10:30:00.12+01:00"},
      {whole, -(3h + 30min), "2026-11-14T06:00:00-03:30"},
      {whole, 5h + 45min, "2026-11-14T15:15:00+05:45"},
      // The offset moves the date too.
      {whole + 15h, 1h, "2026-11-15T01:30:00+01:00"},
      {sys_days(2024y / January / 1) + 30min, -1h, "2023-12-31T23:30:00-01:00"},
      // Before 1970 the fraction still counts forward from the whole second.
      {sys_days(1969y / December / 31) + 23h + 59min + 59s + 250ms, 0s,
       "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSpoolTime(c.t, c.offset), c.want);
    // And back to the same instant.
    auto back = ParseSpoolTime(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(SpoolTime, UsesTheLocalOffsetOfEachInstant) {
  using namespace std::chrono;
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime reads no daylight-saving rules from TZ; its zone comes from the system";
#endif
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatSpoolTime(sys_days(2026y / January / 10) + 12h + 1ns),
            "2026-01-10T13:00:00.000000001+01:00");
  EXPECT_EQ(FormatSpoolTime(sys_days(2026y / July / 10) + 12h), "2026-07-10T14:00:00+02:00");
  ScopedTZ utc("UTC0");
  EXPECT_EQ(FormatSpoolTime(sys_days(2026y / July / 10) + 12h), "2026-07-10T12:00:00Z");
}

TEST(SpoolTime, ReadsOtherSpellingsOfTheSameForm) {
  const SpoolTime want = BaseTime();
  EXPECT_EQ(At("2026-11-14T09:30:00.123456789Z"), want);
  EXPECT_EQ(At("2026-11-14T10:30:00.123456789+01:00"), want);
  // Digits below the nanosecond are dropped.
  EXPECT_EQ(At("2026-11-14T09:30:00.1234567899999Z"), want);
}

TEST(SpoolTime, RefusesWhatIsNotRFC3339) {
  const char* bad[] = {
      "",
      "2026-11-14",
      "2026-11-14T09:30:00",         // no zone
      "2026-11-14 09:30:00Z",        // space instead of T
      "2026-11-14t09:30:00z",
      "2026-11-14T09:30:00.Z",       // dot without digits
      "2026-11-14T09:30:00+0100",    // offset without colon
      "2026-11-14T09:30:00+24:00",
      "2026-11-14T09:30:00+01:60",
      "2026-02-30T09:30:00Z",        // no such day
      "2026-13-01T09:30:00Z",
      "2026-11-14T24:00:00Z",
      "2026-11-14T09:60:00Z",
      "2026-11-14T09:30:60Z",
      "2026-11-14T09:30:00Zjunk",
      "+2026-11-14T09:30:00Z",
      "yesterday",
  };
  for (const char* text : bad) {
    auto t = ParseSpoolTime(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
  EXPECT_EQ(ParseSpoolTime("2026-11-14T09:30").error().message(),
            "parsing time \"2026-11-14T09:30\" as RFC 3339: invalid date-time");
}

TEST(SpoolTime, FarDatesAreClampedToTheClockEnds) {
  auto past = ParseSpoolTime("0001-01-01T00:00:00Z");
  auto future = ParseSpoolTime("9999-12-31T23:59:59+14:00");
  ASSERT_TRUE(past.has_value());
  ASSERT_TRUE(future.has_value());
  EXPECT_EQ(*past, SpoolTime::min());
  EXPECT_EQ(*future, SpoolTime::max());
  // Formatting the ends (with any offset) must not overflow.
  EXPECT_EQ(FormatSpoolTime(SpoolTime::min(), std::chrono::hours(-12)).substr(0, 4), "1677");
  EXPECT_EQ(FormatSpoolTime(SpoolTime::max(), std::chrono::hours(14)).substr(0, 4), "2262");
}

// ---------------------------------------------------------------- files

// Job files written by earlier versions through the JSON tree are read back by this version and
// the other way round: the direct writer keeps their bytes exactly.
TEST(SpoolFiles, JobFileWriterKeepsTheTreeWritersBytes) {
  SpoolJob plain;
  plain.ID = "0123456789abcdef";
  plain.State = "pending";
  plain.CreatedAt = At("2026-11-14T10:30:00.5Z");
  plain.NextAttempt = At("2026-11-14T10:30:02Z");
  plain.Payload.RawBase64 = std::string(3 << 20, 'Q') + "+/8=";
  plain.Payload.Copies = 3;

  SpoolJob failed = plain;
  failed.State = "failed";
  failed.Attempts = 4;
  failed.LastError = "printer \"EPSON\" <offline> & \xff\xE2\x80\xA8";
  failed.Payload = TextJob("Total:\t5 < 6\n\x01 caf\xc3\xa9 \xc3", "Mesa <4>");
  failed.Payload.Ticket = protocol::Ticket{"T", {protocol::TicketLine{"qr", "", "", "", "x&y"}}};
  failed.Payload.OpenDrawer = true;

  SpoolJob empty;  // no id, no payload members: what a stray "null" file decodes to
  for (const SpoolJob& job : {plain, failed, empty}) {
    const std::string text = JobFileText(job);
    EXPECT_EQ(text, json::dump(ToJSON(job)));
    auto back = DecodeSpoolJob(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Payload.RawBase64, job.Payload.RawBase64);
    EXPECT_EQ(back->LastError.empty(), job.LastError.empty());
  }
}

TEST(SpoolFiles, EnqueueOfAGivenUpPayloadStoresTheSameJob) {
  TempDir tmp;
  FakeClock clock;
  auto spool = MustOpen(tmp.sub("spool"), clock);
  ASSERT_NE(spool, nullptr);

  protocol::PrintPayload p;
  p.RawBase64 = std::string(1 << 20, 'A');
  p.Title = "Mesa <4>";
  const protocol::PrintPayload sent = p;
  auto summary = spool->Enqueue(std::move(p));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->ID.size(), 16u);
  EXPECT_EQ(summary->State, "pending");
  EXPECT_EQ(summary->Title, "Mesa <4>");
  EXPECT_EQ(summary->CreatedAt, BaseTime());
  EXPECT_EQ(spool->Summaries(), std::vector<JobSummary>{*summary});

  auto due = spool->Due();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->ID, summary->ID);
  EXPECT_EQ(due->Payload, sent);
  EXPECT_EQ(ReadAll(JobPath(tmp.sub("spool"), due->ID)), json::dump(ToJSON(*due)));

  // The given-up overload reports the same refusals.
  for (int i = 1; i < spoolMaxJobs; ++i) ASSERT_TRUE(spool->Enqueue(TextJob("x")));
  auto full = spool->Enqueue(TextJob("one too many"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(errSpoolFull()));
}

TEST(SpoolFiles, EnqueueWritesTheExactJobFileOwnerOnly) {
#ifdef _WIN32
  ScopedTZ tz("IST-5:30");  // the Windows C runtime's TZ form: name, then hours west of UTC
#else
  ScopedTZ tz("<+0530>-5:30");
#endif
  TempDir tmp;
  const std::string dir = tmp.sub("a/b/spool");  // parents are created too
  FakeClock clock;
  auto spool = MustOpen(dir, clock);
  ASSERT_NE(spool, nullptr);

  auto p = TextJob("Total: 5 < 6 & 7 > 3", "Mesa <4>");
  p.Printer = "EPSON TM-T20";
  p.Copies = 2;
  SpoolJob job = MustEnqueue(*spool, p);

  ASSERT_EQ(job.ID.size(), 16u);
  EXPECT_TRUE(std::all_of(job.ID.begin(), job.ID.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(job.State, "pending");
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.CreatedAt, BaseTime());
  EXPECT_EQ(job.NextAttempt, BaseTime());
  EXPECT_EQ(job.Payload, p);

  EXPECT_EQ(Names(dir), std::vector<std::string>{job.ID + ".json"});
  EXPECT_EQ(ReadAll(JobPath(dir, job.ID)),
            "{\"id\":\"" + job.ID +
                "\",\"state\":\"pending\",\"attempts\":0,"
                "\"created_at\":\"2026-11-14T15:00:00.123456789+05:30\","
                "\"next_attempt\":\"2026-11-14T15:00:00.123456789+05:30\","
                "\"source\":\"local\","
                "\"payload\":{\"text\":\"Total: 5 \\u003c 6 \\u0026 7 \\u003e 3\","
                "\"printer\":\"EPSON TM-T20\",\"copies\":2,"
                "\"title\":\"Mesa \\u003c4\\u003e\"}}");

#ifndef _WIN32  // Windows keeps access in the folder's ACL, not in mode bits
  struct stat st{};
  ASSERT_EQ(::stat(JobPath(dir, job.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

  // An empty payload is still written, as an empty object.
  SpoolJob empty = MustEnqueue(*spool, {});
  EXPECT_NE(empty.ID, job.ID);
  EXPECT_NE(ReadAll(JobPath(dir, empty.ID)).find(",\"payload\":{}}"), std::string::npos);
}

TEST(SpoolFiles, ReopenKeepsEveryJobAsItWas) {
  TempDir tmp;
  FakeClock clock;
  std::vector<JobSummary> before;
  {
    auto spool = MustOpen(tmp.path(), clock);
    protocol::PrintPayload ticket;
    ticket.Ticket = protocol::Ticket{"Pedido 12", {{"text", "Café", "", "", "", "center", true, 2}}};
    ticket.Profile = "escpos-58";
    ticket.OpenDrawer = true;
    MustEnqueue(*spool, ticket);
    clock.advance(1500ms);
    SpoolJob failing = MustEnqueue(*spool, TextJob("b"));
    clock.advance(1ms);
    spool->Fail(failing.ID, Error("printer offline"));
    SpoolJob dead = MustEnqueue(*spool, TextJob("c", "dead"));
    for (int i = 0; i < 4; ++i) spool->Fail(dead.ID, Error("paper out"));
    before = spool->Summaries();
  }
  auto reopened = MustOpen(tmp.path(), clock);
  auto after = reopened->Summaries();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after, before);  // times to the nanosecond
  EXPECT_EQ(after[1].Attempts, 1);
  EXPECT_EQ(after[1].NextAttempt, BaseTime() + 1501ms + 2s);
  EXPECT_EQ(after[2].State, "failed");
  EXPECT_EQ(after[2].Title, "dead");
  EXPECT_EQ(reopened->Counts(), (SpoolCounts{2, 1}));

  // The payload comes back whole, ticket included.
  auto due = reopened->Due();
  ASSERT_TRUE(due.has_value());
  ASSERT_TRUE(due->Payload.Ticket.has_value());
  EXPECT_EQ(due->Payload.Ticket->Title, "Pedido 12");
  EXPECT_EQ(due->Payload.Ticket->Lines.at(0).Text, "Café");
  EXPECT_TRUE(due->Payload.Ticket->Lines.at(0).Bold);
  EXPECT_EQ(due->Payload.Profile, "escpos-58");
  EXPECT_TRUE(due->Payload.OpenDrawer);
}

std::string StoredJob(const std::string& id, const std::string& text) {
  return R"({"id":")" + id +
         R"(","state":"pending","attempts":0,"created_at":"2026-11-14T09:30:00Z",)"
         R"("next_attempt":"2026-11-14T09:30:00Z","payload":{"text":")" +
         text + R"("}})";
}

TEST(SpoolFiles, OpenLoadsJobFilesIgnoresOtherNamesAndMovesBrokenJobsAside) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::string good =
      R"({"id":"00000000000000aa","state":"pending","attempts":1,)"
      R"("created_at":"2026-11-14T09:30:00Z","next_attempt":"2026-11-14T09:30:02Z",)"
      R"("last_error":"x","payload":{"text":"hola"}})";
  enum class Fate { kLoaded, kLeft, kRejected, kDeleted };
  struct File {
    const char* name;
    std::string content;
    Fate fate;
    const char* why = "";  // the reason a rejection names
  };
  const File files[] = {
      {"00000000000000aa.json", good, Fate::kLoaded},
      {"00000000000000bb.json", R"({"id":"00000000000000bb","state":"failed","attempts":4,)"
                                R"("created_at":"2026-11-14T09:00:00+01:00","next_attempt":"2026-11-14T09:00:30+01:00"})",
       Fate::kLoaded},
      // Keys in another case, unknown keys, no payload: still a job.
      {"00000000000000cc.json", R"({"ID":"00000000000000cc","State":"pending","extra":[1,2],"Created_At":"2026-11-14T09:30:00Z"})",
       Fate::kLoaded},
      // Names the spool never writes: not its jobs, whatever they hold.
      {"renamed.json", StoredJob("00000000000000dd", "uno"), Fate::kLeft},
      {"00000000000000DD.json", StoredJob("00000000000000dd", "uno"), Fate::kLeft},
      {"0000000000000dd.json", StoredJob("0000000000000dd", "uno"), Fate::kLeft},
      {"00000000000000dd0.json", StoredJob("00000000000000dd0", "uno"), Fate::kLeft},
      {"garbage.json", "not json at all", Fate::kLeft},
      {"notes.tmp", "hello", Fate::kLeft},
      {"notes.txt", "hello", Fate::kLeft},
      {"JOB.JSON", "{}", Fate::kLeft},
      // Job files that do not hold their job.
      {"00000000000000e1.json", R"({"id":"","state":"pending"})", Fate::kRejected, "it has no id"},
      {"00000000000000e2.json", R"({"state":"pending"})", Fate::kRejected, "it has no id"},
      {"00000000000000e3.json", "null", Fate::kRejected, "it has no id"},
      {"00000000000000e4.json", "not json at all", Fate::kRejected},
      {"00000000000000e5.json", good.substr(0, good.size() / 2), Fate::kRejected},
      {"00000000000000e6.json", "[]", Fate::kRejected},
      {"00000000000000e7.json", R"({"id":"00000000000000e7","attempts":"3"})", Fate::kRejected},
      {"00000000000000e8.json", R"({"id":"00000000000000e8","created_at":"yesterday"})", Fate::kRejected},
      {"00000000000000e9.json", R"({"id":"00000000000000e9","created_at":12})", Fate::kRejected},
      {"00000000000000ea.json", R"({"id":"00000000000000ea","payload":"text"})", Fate::kRejected},
      {"00000000000000eb.json", R"({"id":"00000000000000eb","attempts":1e999})", Fate::kRejected},
      {"00000000000000ec.json", R"({"id":"00000000000000ec","source":1})", Fate::kRejected},
      {"00000000000000ed.json", R"({"id":"../../outside","state":"pending"})", Fate::kRejected,
       "it holds job \"../../outside\""},
      {"00000000000000ee.json", good, Fate::kRejected, "it holds job \"00000000000000aa\""},
      // The temporary file of a write that never reached its rename: never a committed job.
      {"00000000000000aa.json.tmp", "{\"half\":", Fate::kDeleted},
      {"00000000000000ab.json.tmp", good, Fate::kDeleted},
  };
  for (const auto& f : files) WriteRaw(dir + "/" + f.name, f.content);
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/00000000000000f0.json"));
  std::vector<std::string> want_names = {"00000000000000f0.json"};
#ifndef _WIN32
  // Unreadable job files stay where they are: a dangling link and a pipe (which must not block).
  ASSERT_EQ(::symlink((dir + "/missing-target").c_str(), (dir + "/00000000000000f1.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/00000000000000f2.json").c_str(), 0600), 0);
  want_names.insert(want_names.end(), {"00000000000000f1.json", "00000000000000f2.json"});
#endif

  FakeClock clock;
  spooltest::LogCapture log;
  auto opened = OpenSpool(dir, clock.fn(), {}, {.log = log.logger()});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& spool = *opened;

  std::vector<std::string> ids;
  for (const auto& s : spool->Summaries()) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"00000000000000aa", "00000000000000bb", "00000000000000cc"}));
  EXPECT_EQ(spool->Counts(), (SpoolCounts{2, 1}));

  // One line per file moved aside, naming it and where it went; its content is kept as it was.
  std::vector<std::string> lines = log.lines();
  for (const auto& f : files) {
    const std::string file = spoolos::JoinPath(dir, f.name);
    switch (f.fate) {
      case Fate::kLoaded:
      case Fate::kLeft:
        want_names.push_back(f.name);
        break;
      case Fate::kRejected: {
        SCOPED_TRACE(f.name);
        want_names.push_back(std::string(f.name) + ".rejected");
        EXPECT_EQ(ReadAll(file + ".rejected"), f.content);
        const std::string head = "spool: job file " + file + " rejected (";
        const std::string tail = "); moved aside as " + file + ".rejected";
        auto it = std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(head); });
        ASSERT_NE(it, lines.end());
        EXPECT_TRUE(it->ends_with(tail)) << *it;
        if (*f.why != '\0') {
          EXPECT_EQ(*it, head + f.why + tail);
        }
        lines.erase(it);
        break;
      }
      case Fate::kDeleted:
        break;
    }
  }
  EXPECT_TRUE(lines.empty()) << lines.front();
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(Names(dir), want_names);

  // What was moved aside is not read again.
  auto again = OpenSpool(dir, clock.fn(), {}, {.log = log.logger()});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Counts(), (SpoolCounts{2, 1}));
  EXPECT_EQ(log.lines().size(),
            static_cast<size_t>(std::ranges::count(files, Fate::kRejected, &File::fate)));
  EXPECT_EQ(Names(dir), want_names);

  // The stored state is taken as it is: aa waits for its next attempt at 09:30:02, cc has none
  // stored and is due now.
  auto due = spool->Due();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->ID, "00000000000000cc");
  clock.set(At("2026-11-14T09:30:02Z"));
  spool->Done("00000000000000cc");
  due = spool->Due();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->ID, "00000000000000aa");
  EXPECT_EQ(due->Attempts, 1);
  EXPECT_EQ(due->LastError, "x");
  EXPECT_EQ(due->Payload.Text, "hola");
}

TEST(SpoolFiles, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  WriteRaw(tmp.sub("file"), "x");
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {tmp.sub("file"), "mkdir " + tmp.sub("file") + ": not a directory"},
      // The parent is the one in the way, and the error names it.
      {tmp.sub("file/spool"), "mkdir " + tmp.sub("file") + ": not a directory"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    auto s = OpenSpool(c.dir, clock.fn());
    ASSERT_FALSE(s.has_value()) << c.dir;
#ifdef _WIN32  // the system's own words for the reason ("The directory name is invalid.")
    const std::string named = c.want.substr(0, c.want.rfind(": ") + 2);
    EXPECT_TRUE(s.error().message().starts_with(named)) << s.error().message();
#else
    EXPECT_EQ(s.error().message(), c.want);
#endif
  }
}

// A spool folder that is a link (a user's link to a folder of theirs, or to one of the
// system's) is refused, never followed: opening would otherwise delete, with the service's rights,
// the "*.json" files of the target that are not jobs and its "*.json.tmp" files.
TEST(SpoolFiles, AFolderThatIsALinkIsRefusedAndTheTargetKeepsItsFiles) {
  TempDir tmp;
  const std::string target = tmp.sub("theirs");
  std::filesystem::create_directory(target);
  WriteRaw(target + "/settings.json", "{\"theme\":\"dark\"}");
  WriteRaw(target + "/draft.json.tmp", "half");
  const std::string dir = tmp.sub("spool");
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, dir, ec);
#ifdef _WIN32
  if (ec) GTEST_SKIP() << "this system makes no directory link here: " << ec.message();
#else
  ASSERT_FALSE(ec) << ec.message();
#endif
  FakeClock clock;
  auto s = OpenSpool(dir, clock.fn());
  ASSERT_FALSE(s.has_value());
#ifdef _WIN32
  EXPECT_EQ(s.error().message(), dir + ": is a reparse point");
#else
  EXPECT_EQ(s.error().message(), dir + ": is a symbolic link");
#endif
  EXPECT_EQ(ReadAll(target + "/settings.json"), "{\"theme\":\"dark\"}");
  EXPECT_EQ(ReadAll(target + "/draft.json.tmp"), "half");
}

TEST(SpoolFiles, CapacityIsNotEnforcedAtLoad) {
  TempDir tmp;
  for (int i = 0; i < spoolMaxJobs + 5; ++i) {
    std::string id = fmt::format("{:016x}", i + 1);
    WriteRaw(JobPath(tmp.path(), id),
             R"({"id":")" + id + R"(","state":"pending","created_at":"2026-11-14T09:30:00Z","next_attempt":"2026-11-14T09:30:00Z"})");
  }
  FakeClock clock;
  auto spool = MustOpen(tmp.path(), clock);
  EXPECT_EQ(spool->Counts(), (SpoolCounts{spoolMaxJobs + 5, 0}));
  auto full = spool->Enqueue(TextJob("x"));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is(errSpoolFull()));
}

// A spool directory on a disk that fails a write at a chosen step; everything else is the real
// file system.
struct FaultyDisk {
  enum class Step { kNone, kBeforeRename, kAfterRename };
  Step fail_write = Step::kNone;
  bool fail_remove = false;
  TempDir tmp;
  FakeClock clock;

  std::unique_ptr<Spool> open() {
    auto s = OpenSpool(tmp.path(), clock.fn(), files());
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  SpoolFiles files() {
    SpoolFiles f;
    f.replace = [this](const std::string& path, const std::vector<std::string_view>& pieces) -> Status {
      const std::string tmp = path + ".tmp";
      std::string data;
      for (auto piece : pieces) data += piece;
      if (fail_write == Step::kBeforeRename) {
        // Half the data reached the temporary file, then the disk filled up.
        WriteRaw(tmp, std::string(data.substr(0, data.size() / 2)));
        return fail("write " + tmp + ": no space left on device");
      }
      if (auto st = platform::WriteFileSynced(*platform::SystemFileSystem(), tmp, {data},
                                                 platform::FileAccess::kOwnerOnly);
          !st) {
        return st;
      }
      if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename failed");
      if (fail_write == Step::kAfterRename) return fail("sync spool: input/output error");
      return {};
    };
    f.remove = [this](const std::string& path) -> Status {
      if (fail_remove) return fail("remove " + path + ": permission denied");
      return platform::SystemFileSystem()->Remove(path);
    };
    return f;
  }
};

TEST(SpoolFiles, AFailedEnqueueLeavesNoJobThatCouldPrintLater) {
  using Step = FaultyDisk::Step;
  struct Case {
    const char* name;
    Step step;
    std::string error;
  } cases[] = {
      {"write fails", Step::kBeforeRename, "no space left on device"},
      {"directory flush fails after the rename", Step::kAfterRename,
       "sync spool: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDisk disk;
    auto spool = disk.open();
    ASSERT_NE(spool, nullptr);
    disk.fail_write = c.step;
    auto r = spool->Enqueue(TextJob("receipt"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    EXPECT_EQ(spool->Counts(), (SpoolCounts{0, 0}));
    EXPECT_TRUE(Names(disk.tmp.path()).empty());
    // Reported as failed, so it must not print at the next start either.
    EXPECT_EQ(MustOpen(disk.tmp.path(), disk.clock)->Counts(), (SpoolCounts{0, 0}));
  }
}

TEST(SpoolFiles, AJobFileThatCannotBeTakenBackIsReportedQueued) {
  FaultyDisk disk;
  auto spool = disk.open();
  ASSERT_NE(spool, nullptr);
  disk.fail_write = FaultyDisk::Step::kAfterRename;
  disk.fail_remove = true;
  // The file is in place and stays: the job will print, so the caller hears it was queued.
  auto r = spool->Enqueue(TextJob("receipt"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(spool->Counts(), (SpoolCounts{1, 0}));
  EXPECT_EQ(Names(disk.tmp.path()), std::vector<std::string>{r->ID + ".json"});
  auto due = spool->Due();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->ID, r->ID);
  EXPECT_EQ(MustOpen(disk.tmp.path(), disk.clock)->Summaries().at(0).ID, r->ID);
}

TEST(SpoolFiles, CountsAndSummariesDoNotWaitForAWriteInProgress) {
  // The loopback API reads these on its network thread: a slow disk under an Enqueue or a
  // RetryFailed must not hold its answers up.
  TempDir tmp;
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  SpoolFiles f;
  f.replace = [&](const std::string& path, const std::vector<std::string_view>& pieces) -> Status {
    {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return platform::ReplaceFile(*platform::SystemFileSystem(), path, pieces,
                                 platform::FileAccess::kOwnerOnly);
  };
  auto opened = OpenSpool(tmp.path(), clock.fn(), f);
  ASSERT_TRUE(opened.has_value());
  auto& spool = **opened;
  std::thread writer([&] { EXPECT_TRUE(spool.Enqueue(TextJob("receipt")).has_value()); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return holding; });
  }
  // Answered while the write is held (a wait here would never end): the job is not in yet.
  auto reads = std::async(std::launch::async, [&] {
    return std::pair(spool.Counts(), spool.Summaries().size());
  });
  const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
  ASSERT_TRUE(answered) << "Counts/Summaries waited for the job file's write";
  EXPECT_EQ(reads.get(), std::pair(SpoolCounts{0, 0}, std::size_t{0}));
  // Once Enqueue has returned, the job is seen.
  EXPECT_EQ(spool.Counts(), (SpoolCounts{1, 0}));
  ASSERT_EQ(spool.Summaries().size(), 1u);
}

TEST(SpoolFiles, ASummaryKeepsOnlyTheStartOfALongTitle) {
  TempDir tmp;
  FakeClock clock;
  auto spool = MustOpen(tmp.path(), clock);
  ASSERT_NE(spool, nullptr);
  struct Case {
    std::string title;
    std::string kept;
  };
  const std::string two = "\xC3\xB1";  // ñ
  const Case cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(1 << 20, 'b'), std::string(256, 'b')},
      // A character across the limit goes whole.
      {std::string(255, 'c') + two + "d", std::string(255, 'c')},
      {std::string(254, 'c') + two + "d", std::string(254, 'c') + two},
  };
  for (const auto& c : cases) {
    auto job = spool->Enqueue(TextJob("x", c.title));
    ASSERT_TRUE(job) << job.error().message();
    auto summaries = spool->Summaries();
    auto it = std::ranges::find(summaries, job->ID, &JobSummary::ID);
    ASSERT_NE(it, summaries.end());
    EXPECT_EQ(it->Title, c.kept);
    // The file keeps the whole title.
    EXPECT_EQ(spool->Load(job->ID)->Payload.Title, c.title);
  }
}

TEST(SpoolFiles, SummaryJSONOmitsOnlyEmptyErrorAndTitle) {
  ScopedTZ tz("UTC0");
  const SpoolTime t = BaseTime();
  struct Case {
    JobSummary s;
    const char* want;
  };
  const Case cases[] = {
      {{"00000000000000aa", "pending", 0, t, t, "", ""},
       R"({"id":"00000000000000aa","state":"pending","attempts":0,"created_at":"2026-11-14T09:30:00.123456789Z","next_attempt":"2026-11-14T09:30:00.123456789Z"})"},
      {{"00000000000000bb", "failed", 4, t, t + 30s, "winspool: <no printer> & co", "Mesa 4"},
       R"({"id":"00000000000000bb","state":"failed","attempts":4,"created_at":"2026-11-14T09:30:00.123456789Z","next_attempt":"2026-11-14T09:30:30.123456789Z","last_error":"winspool: \u003cno printer\u003e \u0026 co","title":"Mesa 4"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(ToJSON(c.s)), c.want);
}

// ---------------------------------------------------------------- operations

class SpoolOps : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = MustOpen(tmp_.path(), clock_);
    ASSERT_NE(spool_, nullptr);
  }
  // The job as its file holds it now.
  SpoolJob OnDisk(const std::string& id) {
    auto doc = json::parse(ReadAll(JobPath(tmp_.path(), id)));
    EXPECT_TRUE(doc.has_value());
    SpoolJob job;
    if (doc) {
      auto r = json::Reader::object(*doc, "job");
      EXPECT_TRUE(r.has_value());
      if (r) {
        EXPECT_TRUE(FromJSON(*r, job).has_value());
      }
    }
    return job;
  }
  std::optional<SpoolJob> Find(const std::string& id) {
    for (const auto& s : spool_->Summaries()) {
      if (s.ID == id) return OnDisk(id);
    }
    return std::nullopt;
  }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<Spool> spool_;
};

TEST_F(SpoolOps, EmptySpool) {
  EXPECT_TRUE(spool_->Summaries().empty());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->RetryFailed(), 0);
}

TEST_F(SpoolOps, FullSpoolRefusesAndWritesNothingUntilAJobLeaves) {
  // 199 pending jobs and a failed one, stored by an earlier run (each Enqueue flushes to the
  // disk; writing the files directly keeps the test quick).
  std::vector<std::string> ids;
  for (int i = 0; i < spoolMaxJobs; ++i) {
    ids.push_back(fmt::format("{:016x}", i + 1));
    WriteRaw(JobPath(tmp_.path(), ids.back()),
             R"({"id":")" + ids.back() + R"(","state":")" + (i == 0 ? "failed" : "pending") +
                 R"(","created_at":"2026-11-14T09:30:00Z","next_attempt":"2026-11-14T09:30:00Z"})");
  }
  auto spool = MustOpen(tmp_.path(), clock_);
  EXPECT_EQ(spool->Counts(), (SpoolCounts{spoolMaxJobs - 1, 1}));

  auto full = spool->Enqueue(TextJob("one too many"));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is(errSpoolFull()));
  EXPECT_EQ(full.error().message(), "spool full");
  EXPECT_EQ(Names(tmp_.path()).size(), static_cast<size_t>(spoolMaxJobs));

  spool->Done(ids[0]);  // the failed one leaves
  auto fits = spool->Enqueue(TextJob("fits again"));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(Names(tmp_.path()).size(), static_cast<size_t>(spoolMaxJobs));
  EXPECT_FALSE(spool->Enqueue(TextJob("full again")).has_value());
  spool->Done(ids[1]);  // a printed one makes room just the same
  EXPECT_TRUE(spool->Enqueue(TextJob("fits again")).has_value());
}

TEST(SpoolBudget, SettingInMegabytes) {
  struct Case {
    int64_t mb;
    int64_t bytes;
  };
  const Case cases[] = {
      {1, 1048576},
      {256, 268435456},
      {0, 268435456},  // below 1: the default
      {-3, 268435456},
      {INT64_MAX / 1048576, INT64_MAX / 1048576 * 1048576},
      {INT64_MAX / 1048576 + 1, INT64_MAX},
      {INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(SpoolMaxBytes(c.mb), c.bytes) << c.mb;
  EXPECT_EQ(SpoolOptions{}.max_bytes, 268435456);
}

// The sizes of the job files in `dir`.
int64_t FileBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& name : Names(dir)) n += static_cast<int64_t>(ReadAll(spoolos::JoinPath(dir, name)).size());
  return n;
}

TEST(SpoolBudget, AJobThatWouldPassTheBudgetIsRefusedLikeAFullSpool) {
  TempDir tmp;
  FakeClock clock;
  const std::string dir = tmp.path();
  // A job of an earlier run counts from the start, budget or not.
  const std::string stored = StoredJob("00000000000000aa", std::string(3000, 'a'));
  WriteRaw(JobPath(dir, "00000000000000aa"), stored);
  const int64_t budget = 10000;
  auto opened = OpenSpool(dir, clock.fn(), {}, {.max_bytes = budget});
  ASSERT_TRUE(opened) << opened.error().message();
  Spool& spool = **opened;
  EXPECT_EQ(spool.Bytes(), static_cast<int64_t>(stored.size()));

  auto first = spool.Enqueue(TextJob(std::string(3000, 'b')));
  ASSERT_TRUE(first) << first.error().message();
  // 3000 + 3000 + envelopes: a third of the same size would pass 10000.
  auto over = spool.Enqueue(TextJob(std::string(3800, 'c')));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(errSpoolFull()));
  EXPECT_EQ(over.error().message(), "spool full");
  EXPECT_EQ(Names(dir).size(), 2u);  // nothing written
  // A smaller one still fits, up to the byte: the file of a text job of n plain characters is
  // n bytes longer than its envelope.
  const SpoolJob probe{.ID = std::string(16, '0'),
                       .State = "pending",
                       .CreatedAt = clock.now(),
                       .NextAttempt = clock.now(),
                       .Payload = TextJob("d")};
  const int64_t envelope = static_cast<int64_t>(JobFileText(probe).size()) - 1;
  protocol::PrintPayload exact = TextJob(std::string(static_cast<size_t>(budget - FileBytes(dir) - envelope + 1), 'd'));
  EXPECT_FALSE(spool.Enqueue(exact).has_value()) << "one byte over";
  exact.Text.pop_back();
  auto fits = spool.Enqueue(exact);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(FileBytes(dir), budget);
  EXPECT_EQ(spool.Bytes(), budget);

  // Rewrites follow the files' sizes: a longer last error takes its bytes from the budget.
  spool.Fail(first->ID, Error(std::string(100, 'e')));
  EXPECT_EQ(spool.Bytes(), FileBytes(dir));
  EXPECT_EQ(spool.Bytes(), budget + 100 + static_cast<int64_t>(R"(,"last_error":"")"s.size()));
  EXPECT_FALSE(spool.Enqueue(TextJob("x")).has_value());
  // A job that leaves gives its bytes back.
  spool.Done("00000000000000aa");
  EXPECT_EQ(spool.Bytes(), FileBytes(dir));
  EXPECT_TRUE(spool.Enqueue(TextJob(std::string(2000, 'f'))).has_value());
  EXPECT_EQ(spool.Bytes(), FileBytes(dir));
}

TEST_F(SpoolOps, FailBacksOffThenFailsTheJobOnTheFourthFailure) {
  SpoolJob job = MustEnqueue(*spool_, TextJob("x"));
  struct Step {
    std::chrono::seconds wait;  // from the failure to the next attempt
    const char* error;
  };
  const Step steps[] = {{2s, "printer offline"}, {10s, "timeout"}, {30s, "printer offline"}};
  for (const auto& step : steps) {
    auto due = spool_->Due();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(due->ID, job.ID);
    spool_->Fail(job.ID, Error(step.error));
    SpoolJob disk = OnDisk(job.ID);
    EXPECT_EQ(disk.State, "pending");
    EXPECT_EQ(disk.LastError, step.error);
    EXPECT_EQ(disk.NextAttempt, clock_.now() + step.wait);
    clock_.advance(step.wait - 1ns);
    EXPECT_FALSE(spool_->Due().has_value()) << "due before its back-off ended";
    clock_.advance(1ns);
  }
  ASSERT_TRUE(spool_->Due().has_value());
  SpoolTime next_before = OnDisk(job.ID).NextAttempt;
  spool_->Fail(job.ID, Error("fourth"));
  SpoolJob disk = OnDisk(job.ID);
  EXPECT_EQ(disk.State, "failed");
  EXPECT_EQ(disk.Attempts, 4);
  EXPECT_EQ(disk.LastError, "fourth");
  EXPECT_EQ(disk.NextAttempt, next_before);  // left as it was
  EXPECT_EQ(disk.CreatedAt, BaseTime());
  clock_.advance(1h);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 1}));
}

TEST_F(SpoolOps, FailOnAStoredOddCountStillUsesTheTable) {
  // A hand-edited or foreign file may hold any count; the schedule must not index out of range.
  WriteRaw(JobPath(tmp_.path(), "00000000000000ab"),
           R"({"id":"00000000000000ab","state":"pending","attempts":-5,"created_at":"2026-11-14T09:30:00Z","next_attempt":"2026-11-14T09:30:00Z"})");
  auto spool = MustOpen(tmp_.path(), clock_);
  spool->Fail("00000000000000ab", Error("x"));
  EXPECT_EQ(OnDisk("00000000000000ab").Attempts, -4);
  EXPECT_EQ(OnDisk("00000000000000ab").NextAttempt, clock_.now() + 2s);
}

TEST_F(SpoolOps, DueTakesTheEarliestCreatedFirst) {
  clock_.set(BaseTime() + 5s);
  SpoolJob c = MustEnqueue(*spool_, TextJob("c"));
  clock_.set(BaseTime());
  SpoolJob a = MustEnqueue(*spool_, TextJob("a"));
  clock_.set(BaseTime() + 3s);
  SpoolJob b = MustEnqueue(*spool_, TextJob("b"));
  // A job of the same instant as another is ordered after it by id, in Due and Summaries alike.
  SpoolJob b2 = MustEnqueue(*spool_, TextJob("b2"));
  clock_.set(BaseTime() + 10s);

  std::vector<std::string> want = {a.ID, b.ID < b2.ID ? b.ID : b2.ID, b.ID < b2.ID ? b2.ID : b.ID, c.ID};
  std::vector<std::string> summaries;
  for (const auto& s : spool_->Summaries()) summaries.push_back(s.ID);
  EXPECT_EQ(summaries, want);

  std::vector<std::string> printed;
  while (auto due = spool_->Due()) {
    printed.push_back(due->ID);
    spool_->Done(due->ID);
  }
  EXPECT_EQ(printed, want);
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

TEST_F(SpoolOps, PendingJobsExpireAfterTwoHours) {
  SpoolJob job = MustEnqueue(*spool_, TextJob("x", "late"));
  spool_->Fail(job.ID, Error("printer offline"));
  clock_.advance(2h);
  // Exactly two hours old is still in time.
  auto due = spool_->Due();
  ASSERT_TRUE(due.has_value());
  clock_.advance(1ns);
  EXPECT_FALSE(spool_->Due().has_value());
  SpoolJob disk = OnDisk(job.ID);
  EXPECT_EQ(disk.State, "failed");
  EXPECT_EQ(disk.LastError, "expired before it could be printed");
  EXPECT_EQ(disk.Attempts, 1);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 1}));
  auto s = spool_->Summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].LastError, "expired before it could be printed");
  EXPECT_EQ(s[0].Title, "late");
}

TEST_F(SpoolOps, FailedJobsAreDeletedAfterADay) {
  SpoolJob failed = MustEnqueue(*spool_, TextJob("x"));
  for (int i = 0; i < 4; ++i) spool_->Fail(failed.ID, Error("paper out"));
  clock_.advance(1h);
  SpoolJob younger = MustEnqueue(*spool_, TextJob("y"));
  for (int i = 0; i < 4; ++i) spool_->Fail(younger.ID, Error("paper out"));

  clock_.set(BaseTime() + 24h);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 2}));
  clock_.advance(1ns);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 1}));
  ASSERT_EQ(spool_->Summaries().size(), 1u);
  EXPECT_EQ(spool_->Summaries()[0].ID, younger.ID);
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{younger.ID + ".json"});
}

TEST_F(SpoolOps, RetryFailedRequeuesFailedJobsWithoutMakingThemYounger) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(MustEnqueue(*spool_, TextJob("x")).ID);
    for (int k = 0; k < 4; ++k) spool_->Fail(ids.back(), Error("paper out"));
  }
  clock_.advance(1s);
  SpoolJob pending = MustEnqueue(*spool_, TextJob("p"));
  spool_->Fail(pending.ID, Error("offline"));
  clock_.advance(1h);

  EXPECT_EQ(spool_->RetryFailed(), 3);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{4, 0}));
  for (const auto& id : ids) {
    SpoolJob disk = OnDisk(id);
    EXPECT_EQ(disk.State, "pending");
    EXPECT_EQ(disk.Attempts, 0);
    EXPECT_EQ(disk.CreatedAt, BaseTime());  // its age goes on
    EXPECT_EQ(disk.NextAttempt, clock_.now());
    EXPECT_EQ(disk.LastError, "paper out");  // still shown until the next outcome
    EXPECT_EQ(disk.Payload.Text, "x");
  }
  // The pending job was not touched.
  EXPECT_EQ(OnDisk(pending.ID).Attempts, 1);
  EXPECT_EQ(OnDisk(pending.ID).CreatedAt, BaseTime() + 1s);

  // Within their two hours the retried jobs print at the next drain (before the younger one).
  std::vector<std::string> printed;
  for (int i = 0; i < 3; ++i) {
    auto due = spool_->Due();
    ASSERT_TRUE(due.has_value());
    printed.push_back(due->ID);
    spool_->Done(due->ID);
  }
  std::sort(printed.begin(), printed.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(printed, ids);

  // A job that keeps failing and keeps being retried still ages out: past its two hours it
  // expires again instead of printing, and after its day it goes, file and all.
  for (int k = 0; k < 4; ++k) spool_->Fail(pending.ID, Error("offline"));
  clock_.advance(90min);
  EXPECT_EQ(spool_->RetryFailed(), 1);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(OnDisk(pending.ID).LastError, kJobExpiredText);
  clock_.advance(22h);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

TEST_F(SpoolOps, DoneAndFailIgnoreUnknownIds) {
  SpoolJob job = MustEnqueue(*spool_, TextJob("x"));
  const std::string file_before = ReadAll(JobPath(tmp_.path(), job.ID));
  spool_->Done("0123456789abcdef");
  spool_->Fail("0123456789abcdef", Error("x"));
  spool_->Fail("", Error("x"));
  EXPECT_EQ(ReadAll(JobPath(tmp_.path(), job.ID)), file_before);
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{job.ID + ".json"});
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{1, 0}));

  spool_->Done(job.ID);
  spool_->Done(job.ID);
  spool_->Fail(job.ID, Error("late report"));
  EXPECT_TRUE(Names(tmp_.path()).empty());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
}

TEST_F(SpoolOps, WriteFailures) {
  SpoolJob job = MustEnqueue(*spool_, TextJob("x"));
  // The directory disappears under the spool (a real file-system fault; permissions would not
  // stop a test running as root).
  std::filesystem::remove_all(tmp_.path());

  auto r = spool_->Enqueue(TextJob("y"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is(errSpoolFull()));
#ifdef _WIN32
  EXPECT_TRUE(r.error().message().starts_with("open " + tmp_.path() + "\\")) << r.error().message();
  EXPECT_NE(r.error().message().find(".json.tmp: "), std::string::npos) << r.error().message();
#else
  EXPECT_TRUE(r.error().message().starts_with("open " + tmp_.path() + "/")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(".json.tmp: no such file or directory"))
      << r.error().message();
#endif
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{1, 0}));  // not added

  // Fail, Due and RetryFailed keep their change in memory.
  spool_->Fail(job.ID, Error("offline"));
  auto s = spool_->Summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Attempts, 1);
  EXPECT_EQ(s[0].LastError, "offline");
  clock_.advance(3h);
  EXPECT_FALSE(spool_->Due().has_value());
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 1}));
  EXPECT_EQ(spool_->RetryFailed(), 1);
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{1, 0}));
  spool_->Done(job.ID);  // the delete fails too: ignored
  EXPECT_EQ(spool_->Counts(), (SpoolCounts{0, 0}));
}

TEST_F(SpoolOps, ConcurrentCallersSeeWholeOperations) {
  // Local API handlers enqueue and list while the worker drains: run under ThreadSanitizer.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<int> printed{0};
  std::atomic<bool> producing{true};
  std::thread worker([&] {
    while (producing || spool_->Counts().Pending > 0) {
      if (auto due = spool_->Due()) {
        spool_->Done(due->ID);
        ++printed;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(spool_->Enqueue(TextJob("x")).has_value());
        auto s = spool_->Summaries();
        auto c = spool_->Counts();
        EXPECT_LE(c.Pending + c.Failed, spoolMaxJobs);
        EXPECT_LE(s.size(), static_cast<size_t>(spoolMaxJobs));
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  worker.join();
  EXPECT_EQ(printed.load(), kThreads * kPerThread);
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

// ---------------------------------------------------------------- power cuts
// A writer killed mid-way is a forked child here: POSIX only (the Windows file operations
// are the same code over the Win32 calls, exercised by the other spool tests).
#ifndef _WIN32

TEST(SpoolCrash, KilledBetweenTempWriteAndRenameLeavesTheOldJob) {
  TempDir tmp;
  FakeClock clock;
  auto spool = MustOpen(tmp.path(), clock);
  SpoolJob job = MustEnqueue(*spool, TextJob("receipt"));
  const std::string file = JobPath(tmp.path(), job.ID);
  const std::string old_content = ReadAll(file);

  SpoolJob changed = job;
  changed.Attempts = 1;
  changed.LastError = "printer offline";
  const std::string new_content = json::dump(ToJSON(changed));

  // The writer gets exactly as far as a job update does before its rename, then dies.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto st = platform::WriteFileSynced(*platform::SystemFileSystem(), file + ".tmp", {new_content},
                                       platform::FileAccess::kOwnerOnly);
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ReadAll(file), old_content);
  EXPECT_EQ(ReadAll(file + ".tmp"), new_content);

  // Opening again keeps the committed job and clears the temporary file away, so crashes
  // do not pile them up.
  auto reopened = MustOpen(tmp.path(), clock);
  ASSERT_NE(reopened, nullptr);
  auto s = reopened->Summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ID, job.ID);
  EXPECT_EQ(s[0].Attempts, 0);
  EXPECT_EQ(s[0].LastError, "");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{job.ID + ".json"});

  // The next write of that job goes through the same temporary name and completes.
  reopened->Fail(job.ID, Error("paper out"));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{job.ID + ".json"});
  auto again = MustOpen(tmp.path(), clock);
  EXPECT_EQ(again->Summaries().at(0).LastError, "paper out");
}

TEST(SpoolCrash, WriterKilledAtAnyMomentLeavesEveryJobWhole) {
  TempDir tmp;
  FakeClock clock;
  std::vector<std::string> ids;
  {
    auto spool = MustOpen(tmp.path(), clock);
    for (int i = 0; i < 5; ++i) ids.push_back(MustEnqueue(*spool, TextJob(std::string(2000, 'a' + i))).ID);
  }
  std::sort(ids.begin(), ids.end());
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Rewrites every job file over and over until killed.
      auto spool = OpenSpool(tmp.path(), [] { return BaseTime(); });
      if (!spool) ::_exit(2);
      for (;;) {
        for (const auto& id : ids) (*spool)->Fail(id, Error("offline"));
        (*spool)->RetryFailed();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto spool = MustOpen(tmp.path(), clock);
    ASSERT_NE(spool, nullptr);
    std::vector<std::string> loaded;
    for (const auto& s : spool->Summaries()) loaded.push_back(s.ID);
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, ids) << "round " << round;
    for (const auto& name : Names(tmp.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}
#endif  // !_WIN32

}  // namespace
}  // namespace edge::printing
