// Windows side of the private folders: a folder's attributes, owner and DACL read through a
// handle opened on the name itself (never through a junction or link), and the protected DACL
// written back with SetNamedSecurityInfoW, which also passes it on to what the folder holds.
#include "platform/private_dir.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/core.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/file_system.h"
#include "platform/wintext.h"

namespace edge::platform {
namespace {

// Full control for SYSTEM, Administrators and the object's owner; folders pass the entries on
// to everything inside ("OICI"); "P": nothing inherited from the parent.
constexpr wchar_t kDirSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

// What lets someone change a folder or what it holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::unexpected<Error> pathFail(std::string_view op, std::string_view path, DWORD code) {
  return fail(fmt::format("{} {}: {}", op, path, systemMessage(code)));
}

std::unexpected<Error> fault(const std::string& path, std::string_view what) {
  return fail(fmt::format("{}: {}", path, what));
}

struct LocalMem {
  void* p = nullptr;
  LocalMem() = default;
  LocalMem(const LocalMem&) = delete;
  LocalMem& operator=(const LocalMem&) = delete;
  LocalMem(LocalMem&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  LocalMem& operator=(LocalMem&&) = delete;
  ~LocalMem() {
    if (p != nullptr) LocalFree(p);
  }
};

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// The SIDs of this process's token: its user and the default owner of what it makes.
struct Token {
  std::vector<BYTE> user, owner;
  PSID userSid() { return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
  PSID ownerSid() { return owner.empty() ? nullptr : reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner; }
};

Token processToken() {
  Token t;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return t;
  Handle token(raw);
  auto read = [&](TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out) {
    DWORD size = 0;
    GetTokenInformation(token.get(), cls, nullptr, 0, &size);
    if (size == 0) return;
    out.resize(size);
    if (!GetTokenInformation(token.get(), cls, out.data(), size, &size)) out.clear();
  };
  read(TokenUser, t.user);
  read(TokenOwner, t.owner);
  return t;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return sid != nullptr && IsWellKnownSid(sid, type); }

bool sameSid(PSID a, PSID b) { return a != nullptr && b != nullptr && EqualSid(a, b); }

// The system and the administrators always; with `thisUser`, also the user running the agent.
bool trustedOwner(PSID sid, Token& token, bool thisUser) {
  if (isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid)) return true;
  return thisUser && (sameSid(sid, token.userSid()) || sameSid(sid, token.ownerSid()));
}

struct Security {
  LocalMem sd;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

Result<Security> readSecurity(HANDLE h, const std::string& path) {
  Security s;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &s.owner,
                             nullptr, &s.dacl, nullptr, &s.sd.p);
  if (rc != ERROR_SUCCESS) return pathFail("stat", path, rc);
  return s;
}

// The first account other than the trusted ones that the DACL lets write to the object itself
// (entries that only pass on to what is inside are not about the folder); empty when none.
// `any`: any access at all counts, not just writing.
std::string otherWriter(const Security& s, Token& token, bool thisUser, bool any) {
  if (s.dacl == nullptr) return "Everyone";  // no DACL at all: full access for everyone
  for (DWORD i = 0; i < s.dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(s.dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    if (!any && (ace->Mask & kWriteRights) == 0) continue;
    if (trustedOwner(sid, token, thisUser) || isWellKnown(sid, WinCreatorOwnerSid) ||
        sameSid(sid, s.owner)) {
      continue;
    }
    // "OWNER RIGHTS" (S-1-3-4) stands for the owner, who is already trusted.
    if (sidText(sid) == "S-1-3-4") continue;
    return sidText(sid);
  }
  return {};
}

// Opens the name itself: a junction or link is opened as such, never followed.
HANDLE openNoFollow(const std::string& path, DWORD access) {
  return CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Status checkKind(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return pathFail("stat", path, GetLastError());
  // The name's own attributes too: some file systems show a link as such only there.
  const DWORD named = GetFileAttributesW(widen(path).c_str());
  if (((info.dwFileAttributes | (named == INVALID_FILE_ATTRIBUTES ? 0 : named)) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fault(path, "is a reparse point");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fault(path, "not a directory");
  return {};
}

Status setDacl(const std::string& path, const wchar_t* sddl) {
  LocalMem sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd.p, nullptr)) {
    return pathFail("chmod", path, GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted) || !present) {
    return pathFail("chmod", path, ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring name = widen(path);
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return pathFail("chmod", path, rc);
  return {};
}

}  // namespace

Status detail::CheckOneDir(const std::string& path, bool repair, bool mustExist) {
  Handle h(openNoFollow(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (notFound(err) && !mustExist) return {};
    // Only looking (`status` by an ordinary user): what cannot be seen is not a fault.
    if (err == ERROR_ACCESS_DENIED && !repair && !mustExist) return {};
    return pathFail("stat", path, err);
  }
  EDGE_TRY(checkKind(h.get(), path));
  auto sec = readSecurity(h.get(), path);
  if (!sec) {
    if (!repair && !mustExist) return {};
    return fail(sec.error());
  }
  Token token = processToken();
  if (!trustedOwner(sec->owner, token, true)) {
    return fault(path, fmt::format("owned by {}, not by the system or this user", sidText(sec->owner)));
  }
  const std::string writer = otherWriter(*sec, token, true, false);
  if (!repair) {
    if (!writer.empty()) return fault(path, fmt::format("writable by other users ({})", writer));
    return {};
  }
  // Anyone else let in at all (Users reading, as %ProgramData% passes on): the folder gets the
  // protected DACL, which Windows also passes on to what it holds.
  if (otherWriter(*sec, token, true, true).empty()) return {};
  EDGE_TRY(setDacl(path, kDirSddl));
  Handle again(openNoFollow(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!again.valid()) return pathFail("stat", path, GetLastError());
  auto now = readSecurity(again.get(), path);
  if (!now) return fail(now.error());
  if (auto still = otherWriter(*now, token, true, false); !still.empty()) {
    return fault(path, fmt::format("writable by other users ({})", still));
  }
  return {};
}

Status MakePrivateDir(const std::string& dir) {
  const std::wstring wide = widen(dir);
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (!notFound(err)) return pathFail("stat", dir, err);
    const std::string parent = ParentDir(dir);
    if (parent != dir) EDGE_TRY(make_dirs(parent));
    // Made with its owner and protection, so there is no moment in which it has the parent's.
    Token token = processToken();
    std::wstring sddl = kDirSddl;
    if (PSID owner = token.ownerSid(); owner != nullptr) sddl = widen("O:" + sidText(owner)) + sddl;
    LocalMem sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p, nullptr)) {
      return pathFail("mkdir", dir, GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
    if (!CreateDirectoryW(wide.c_str(), &sa)) {
      const DWORD made = GetLastError();
      if (made != ERROR_ALREADY_EXISTS) return pathFail("mkdir", dir, made);
    }
  }
  return detail::CheckOneDir(dir, true, true);
}

Status CheckProtectedDir(const std::string& dir) {
  Handle h(openNoFollow(dir, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) return pathFail("stat", dir, GetLastError());
  EDGE_TRY(checkKind(h.get(), dir));
  auto sec = readSecurity(h.get(), dir);
  if (!sec) return fail(sec.error());
  Token token = processToken();
  if (!trustedOwner(sec->owner, token, false)) {
    return fault(dir, fmt::format("owned by {}, not by the system or the administrators", sidText(sec->owner)));
  }
  if (auto other = otherWriter(*sec, token, false, false); !other.empty()) {
    return fault(dir, fmt::format("writable by other users ({})", other));
  }
  return {};
}

Status PrepareOwnFile(const std::string& path) {
  {
    Handle h(openNoFollow(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
    if (h.valid()) {
      BY_HANDLE_FILE_INFORMATION info{};
      Token token = processToken();
      auto sec = readSecurity(h.get(), path);
      const bool own = GetFileInformationByHandle(h.get(), &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                       info.nNumberOfLinks == 1 && sec && trustedOwner(sec->owner, token, true);
      if (own) {
        LocalMem sd;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileSddl, SDDL_REVISION_1, &sd.p, nullptr) ||
            !GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted) || !present) {
          return pathFail("chmod", path, ERROR_INVALID_SECURITY_DESCR);
        }
        DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) return pathFail("chmod", path, rc);
        return {};
      }
    } else if (const DWORD err = GetLastError(); !notFound(err)) {
      return pathFail("open", path, err);
    }
  }
  // Something that is not ours has the name (or nothing does): a file of our own is made in its
  // place, with the owner-only DACL from the start.
  auto fs = SystemFileSystem();
  auto file = fs->Create(path, FileAccess::kOwnerOnly, CreateMode::kAnew);
  if (!file) return fail(file.error());
  return (*file)->Close();
}

}  // namespace edge::platform
