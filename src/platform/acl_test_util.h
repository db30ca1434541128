// What the Windows tests read back of a file's or folder's security with the system's own calls
// (GetNamedSecurityInfoW), shared by the tests of the modules whose files and folders are
// protected. For tests only; defined in the Windows build only (acl_test_util_win.cpp).
#pragma once

#include <string>

namespace edge::platform::testutil {

// Wine keeps no DACL or owner of its own: it reports ones made from the Unix owner and mode.
bool underWine();

// Whether the DACL lets an account other than the system, the administrators and the owner
// write to the object itself (entries that only pass on to what a folder holds aside).
bool othersMayWrite(const std::string& path);

// Makes the folder `dir` with a DACL that lets everyone change it and what it holds, as
// %ProgramData% lets the Users group add files and folders.
bool openToEveryone(const std::string& dir);

}  // namespace edge::platform::testutil
