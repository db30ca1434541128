// Test helper of src/selfupdate: the system's swap file operations with a journal of the calls,
// chosen steps made to fail, and a watch on whether the executable's name stays filled.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "selfupdate/exe_files.h"

namespace edge::selfupdate::testutil {

class RecordingFiles final : public ExeFiles {
 public:
  std::shared_ptr<ExeFiles> real = SystemExeFiles();
  std::vector<std::string> calls;
  std::set<std::string> failRenameFrom;  // a Rename of one of these paths fails
  bool failWrite = false;
  // Keep the executable aside by moving it, as a system without hard links (or Windows) does.
  bool moveAside = false;
  // The next this-many removals of an ".old" file fail, as while the previous process still
  // runs from it on Windows.
  int oldBusy = 0;
  // When set: how many steps ended with nothing under this name.
  std::string watch;
  int gaps = 0;

  Status WriteExecutable(const std::string& path, std::string_view data) override {
    calls.push_back("write+flush " + name(path));
    if (failWrite) {
      // Part of the file reached the disk before the failure.
      (void)real->WriteExecutable(path, data.substr(0, data.size() / 2));
      return fail("write " + path + ": no space left on device");
    }
    return after(real->WriteExecutable(path, data));
  }
  Status Stat(const std::string& path) override { return real->Stat(path); }
  Status KeepAside(const std::string& exe, const std::string& aside) override {
    calls.push_back("keep " + name(exe) + " " + name(aside));
    return after(moveAside ? real->Rename(exe, aside) : real->KeepAside(exe, aside));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + name(from) + " " + name(to));
    if (failRenameFrom.contains(from)) return fail("rename " + from + " " + to + ": input/output error");
    return after(real->Rename(from, to));
  }
  Status Remove(const std::string& path) override {
    if (path.ends_with(".old") && oldBusy > 0) {
      --oldBusy;
      return fail("remove " + path + ": the process cannot access the file");
    }
    return after(real->Remove(path));
  }
  Status SyncDir(const std::string& path) override {
    calls.push_back("sync dir");
    return real->SyncDir(path);
  }
  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) override { return real->TryLock(path); }

 private:
  static std::string name(const std::string& path) { return std::filesystem::path(path).filename().string(); }
  Status after(Status st) {
    if (!watch.empty() && !std::filesystem::exists(watch)) ++gaps;
    return st;
  }
};

}  // namespace edge::selfupdate::testutil
