// The service's own folders: the data folder beside config.json and what it holds (the spool,
// the browser profile, the log's folder). The service runs as the system (root) on tills where
// cashiers log in with ordinary accounts, so nothing of these may be changed by them: a folder
// an ordinary user can write to, or one that is a link to somewhere else, would let that user
// plant files the service reads, deletes or writes through with the system's rights.
//
// A private folder is a real folder (not a symbolic link, junction or other reparse point),
// owned by the system or administrators (root) or by the user running the agent (a foreground
// `run` by an ordinary user keeps its own folders), and no one else may write to it:
// - Windows: a protected DACL (nothing inherited from %ProgramData%, whose "Users may create
//   files and folders" would otherwise apply): full control for SYSTEM, the Administrators group
//   and the folder's owner, passed on to everything inside; Users get nothing. The owner is set
//   explicitly when the folder is made (the process token's default owner: SYSTEM for the
//   service, the Administrators group for an elevated install).
// - POSIX: mode 0700, owned by the user running the agent (root for the service).
//
// Stateless free functions; any thread. Paths are UTF-8.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace edge::platform {

// Creates `dir` as a private folder, with the missing parents above it made as ordinary
// folders; a folder already there is checked as CheckPrivateDir(dir, {}, true) does.
// Errors read "mkdir <path>: <reason>" for what could not be made.
[[nodiscard]] Status MakePrivateDir(const std::string& dir);

// Checks `dir` and those of its subfolders `subdirs` (names inside `dir`) that exist. With
// `repair`, a folder whose only fault is that others are let in (its mode, or its DACL) gets the
// private one (on Windows passed on to what it holds); without it, only a folder that others may
// write to is a fault, and a missing `dir` is none. What cannot be repaired is an error naming the folder: "<path>: is a symbolic link", "<path>: is a reparse
// point", "<path>: not a directory", "<path>: owned by <owner>, not by the system or this user",
// "<path>: writable by other users (<mode or account>)". The owner and mode are checked on POSIX,
// the owner and the DACL's entries on Windows (only write access counts there when looking).
[[nodiscard]] Status CheckPrivateDir(const std::string& dir, const std::vector<std::string>& subdirs,
                                     bool repair);

// Whether `dir` is an existing folder that only the system and administrators can change: a real
// folder owned by root (SYSTEM or the Administrators group) that no other user or group may
// write to. The same error texts as CheckPrivateDir.
[[nodiscard]] Status CheckProtectedDir(const std::string& dir);

// Makes sure `path` (in a private or protected folder) is a file of the agent's own that others
// cannot read or write: a regular file with no other name, owned by this user, mode 0600 (on
// Windows the owner-only protected DACL). Anything else found under the name (a link, a file
// with a second name elsewhere, someone else's file) is removed and the file made anew; a
// missing file is made.
[[nodiscard]] Status PrepareOwnFile(const std::string& path);

namespace detail {
// One folder of CheckPrivateDir, per platform; a missing one is an error only with `mustExist`.
[[nodiscard]] Status CheckOneDir(const std::string& path, bool repair, bool mustExist);
}  // namespace detail

}  // namespace edge::platform
