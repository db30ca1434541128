/*
 * Builds durable write, replace, remove and make-folder sequences from the single steps of the
 * FileSystem passed in, so one order serves every implementation. File data is flushed before its
 * name changes, and the parent folder is flushed last. MakeDirs looks for folders through Stat,
 * which asks the system directly rather than the given FileSystem.
 */
#include "platform/file_system.h"

#include <cerrno>

#include "base/text.h"

namespace edge::platform {

const Error& errFileNotFound() {
  static const Error e = Error::sentinel("no such file or directory");
  return e;
}

const Error& errNoHardLink() {
  static const Error e = Error::sentinel("hard links not supported");
  return e;
}

Status WriteFileSynced(FileSystem& fs, const std::string& path,
                       const std::vector<std::string_view>& data, FileAccess access,
                       CreateMode mode) {
  auto file = fs.Create(path, access, mode);
  if (!file) return fail(file.error());
  // On an error the file's destructor closes it.
  EDGE_TRY((*file)->Write(data));
  EDGE_TRY((*file)->Sync());
  return (*file)->Close();
}

Status ReplaceFile(FileSystem& fs, const std::string& path,
                   const std::vector<std::string_view>& data, FileAccess access) {
  // The temporary file sits beside its target, so the rename stays within one folder and one
  // SyncDir covers it.
  const std::string tmp = path + ".tmp";
  EDGE_TRY(WriteFileSynced(fs, tmp, data, access));
  EDGE_TRY(fs.Rename(tmp, path));
  return fs.SyncDir(ParentDir(path));
}

Status RemoveDurably(FileSystem& fs, const std::string& path) {
  EDGE_TRY(fs.Remove(path));
  return fs.SyncDir(ParentDir(path));
}

Status MakeDirs(FileSystem& fs, const std::string& dir, FileAccess access) {
  if (dir.empty()) return fail(path_error("mkdir", dir, ENOENT));
  if (auto info = Stat(dir)) {
    if (info->directory) return {};
    return fail(fmt::format("mkdir {}: not a directory", dir));
  }
  const std::string parent = ParentDir(dir);
  // Recursion ends at an existing folder or where ParentDir returns its argument, as for "/". With
  // only "a" present, "a/b/c" first makes "a/b" and flushes "a".
  if (parent != dir) {
    auto info = Stat(parent);
    if (!info || !info->directory) EDGE_TRY(MakeDirs(fs, parent, access));
  }
  if (auto st = fs.MakeDir(dir, access); !st) {
    // Someone else may have made it meanwhile; only a folder will do.
    if (auto again = Stat(dir); again && again->directory) return {};
    return st;
  }
  return fs.SyncDir(parent);
}

}  // namespace edge::platform
