/*
 * Carries out the file steps of an executable swap by handing them to a shared file system, or to
 * the platform's own functions where systems differ. Writes, renames, removals and directory
 * flushes go through fs_, so a substituted file system sees them; the existence check and the lock
 * bypass it.
 */
#include "selfupdate/exe_files.h"

#include "selfupdate/exe_files_os.h"

namespace edge::selfupdate {
namespace {

using platform::FileAccess;

class SystemFiles final : public ExeFiles {
 public:
  explicit SystemFiles(std::shared_ptr<platform::FileSystem> fs) : fs_(std::move(fs)) {}

  Status WriteExecutable(const std::string& path, std::string_view data) override {
    // Whatever has the name now goes: a link planted there would otherwise make the write land
    // in the file it points at.
    if (auto st = fs_->Remove(path); !st && !st.error().is(platform::errFileNotFound())) return st;
    // Exclusive creation covers the moment after the removal: if the name is taken again by then,
    // this fails instead of writing into that file.
    return platform::WriteFileSynced(*fs_, path, {data}, FileAccess::kShared,
                                     platform::CreateMode::kExclusive);
  }

  Status Stat(const std::string& path) override {
    if (auto info = platform::Stat(path); !info) return fail(info.error());
    return {};
  }

  Status KeepAside(const std::string& exe, const std::string& aside) override {
    return exeos::KeepAside(*fs_, exe, aside);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }

  Status Remove(const std::string& path) override { return fs_->Remove(path); }

  Status SyncDir(const std::string& path) override {
    // The flush needs the directory, not the file: for "/opt/agent" that is "/opt".
    return fs_->SyncDir(platform::ParentDir(path));
  }

  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) override {
    return exeos::TryLock(path);
  }

 private:
  std::shared_ptr<platform::FileSystem> fs_;
};

}  // namespace

std::shared_ptr<ExeFiles> SystemExeFiles(std::shared_ptr<platform::FileSystem> fs) {
  return std::make_shared<SystemFiles>(fs ? std::move(fs) : platform::SystemFileSystem());
}

}  // namespace edge::selfupdate
