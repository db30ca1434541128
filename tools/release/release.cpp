/*
 * Creates signing keys, signs an executable into a JSON manifest and checks such a manifest
 * against the files beside it. Main turns the command line into one call of Keygen,
 * PrintPublicKey, Sign or Verify, and their Status into the exit code. Sign and Verify share the
 * size limits, the digest and Manifest::Select, so a signed entry meets the same check before it
 * is written as when it is verified later. The manifest stores bare file names, which is why the
 * executables must stay in its folder. Files are written through writeNew, which refuses to
 * overwrite; replaceFile adds a rename on top for the manifest.
 */
#include "release/release.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/flags.h"
#include "crypto/signature.h"
#include "selfupdate/updater.h"
#include "update/update.h"

namespace edge::release {
namespace {

namespace fs = std::filesystem;

// Reads a whole regular file into memory. The size is compared with the limit before the buffer is
// allocated, so an oversized file costs no memory. A directory gives ENOENT, because the check
// succeeds with no error code of its own.
Result<std::string> readFile(const std::string& path, int64_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(path_error("open", path, ec ? ec.value() : ENOENT));
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(path_error("stat", path, ec.value()));
  if (static_cast<int64_t>(size) > limit) return fail(errorf("{}: exceeds {} bytes", path, limit));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path_error("open", path, errno));
  std::string data(static_cast<size_t>(size), '\0');
  // A file that shrank since its size was taken fails here instead of coming back padded with
  // NULs.
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    return fail(path_error("read", path, errno));
  }
  return data;
}

// Creates `path` with `mode`, failing when it exists, and writes all of `data` to the disk.
Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing file an error, so a second keygen cannot overwrite a private key. The
  // mode applies from creation (less the umask), leaving no moment with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(path_error("create", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal before any byte was written is no failure; the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(path_error("write", path, err));
    }
    // write may take only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(path.c_str());
    return fail(path_error("sync", path, errno));
  }
  return {};
}

// Agents may fetch the manifest at any moment: it is replaced whole, never seen half-written.
Status replaceFile(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target because rename replaces atomically only within one
  // file system. One left by an interrupted run is removed first, or writeNew would refuse to
  // create it.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  EDGE_TRY(writeNew(tmp, data, 0644));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {} {}: {}", tmp, path, errno_text(err)));
  }
  return {};
}

Result<crypto::SigningKey> loadKey(const std::string& keyPath) {
  auto pem = readFile(keyPath, 64 << 10);
  if (!pem) return fail(pem.error());
  auto key = crypto::SigningKey::FromPEM(*pem);
  if (!key) return fail(key.error().wrap(keyPath));
  return key;
}

// Base64 of the raw key bytes, with no PEM framing: the form Verify takes as its public key.
std::string publicKeyText(const crypto::SigningKey& key) {
  const auto pub = key.PublicKey();
  return base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

std::string lowerHexDigest(std::string_view data) { return crypto::Sha256Hex(data); }

}  // namespace

// Finds the build number in the executable's bytes: the marker, then digits, then a NUL. The
// marker followed by "1700000000" and a NUL gives 1700000000; followed by "12x" it is skipped.
// Repeated copies are fine as long as they agree.
Result<int64_t> EmbeddedBuildUnix(std::string_view exe) {
  std::optional<int64_t> found;
  for (size_t at = exe.find(kBuildUnixMarker); at != std::string_view::npos;
       at = exe.find(kBuildUnixMarker, at + 1)) {
    // Digits and the NUL that ends the text; the marker alone (or any other use of its words)
    // is no build number.
    size_t end = at + kBuildUnixMarker.size();
    // The scan stops at 18 digits, which always fit in an int64_t, so stoll below cannot throw.
    // With 19 digits the byte after the 18th is a digit and not NUL, so that occurrence is
    // skipped.
    size_t digits = end;
    while (digits < exe.size() && digits - end < 18 && exe[digits] >= '0' && exe[digits] <= '9') ++digits;
    if (digits == end || digits >= exe.size() || exe[digits] != '\0') continue;
    const int64_t n = std::stoll(std::string(exe.substr(end, digits - end)));
    if (found && *found != n) return fail(errorf("carries two build numbers, {} and {}", *found, n));
    found = n;
  }
  if (!found) return fail("carries no build number (not a tarvo-edge-agent build?)");
  return *found;
}

namespace {

}  // namespace

Status Keygen(const std::string& keyPath, std::ostream& out) {
  if (keyPath.empty()) return fail("keygen: --out is required");
  auto key = crypto::SigningKey::Generate();
  if (!key) return fail(key.error());
  auto pem = key->ToPEM();
  if (!pem) return fail(pem.error());
  // The result is held rather than returned at once, so the overwriting of the PEM text runs
  // whether or not the write succeeded. The public key is printed only once the private one is on
  // disk.
  auto st = writeNew(keyPath, *pem, 0600);
  std::fill(pem->begin(), pem->end(), '\0');
  if (!st) return st;
  out << publicKeyText(*key) << "\n";
  return {};
}

Status PrintPublicKey(const std::string& keyPath, std::ostream& out) {
  auto key = loadKey(keyPath);
  if (!key) return fail(key.error());
  out << publicKeyText(*key) << "\n";
  return {};
}

// Adds or replaces one platform's entry, leaving the manifest on disk untouched until every check
// has passed.
Status Sign(const SignRequest& req, std::ostream& out) {
  if (req.manifestPath.empty() || req.keyPath.empty() || req.filePath.empty() || req.platform.empty()) {
    return fail("sign: --manifest, --key, --platform and --file are required");
  }
  // A build number of 0 passes here: it is the flag's default and means that the one built into
  // the file is used.
  if (trim_space(req.version).empty() || req.buildUnix < 0) {
    return fail("sign: --version and a --build-unix above 0 are required");
  }
  // Made absolute so that a bare "manifest.json" still has a parent folder to compare.
  const fs::path manifest = fs::absolute(req.manifestPath);
  const fs::path file = fs::absolute(req.filePath);
  const std::string name = file.filename().string();
  auto data = readFile(file.string(), selfupdate::kMaxAssetBytes);
  if (!data) return fail(data.error());
  // An agent that installs the file reports the number built into it; a manifest announcing a
  // higher one would look newer to that agent at every check, and it would install and restart
  // again and again.
  auto built = EmbeddedBuildUnix(*data);
  if (!built) return fail(built.error().wrap("sign: " + file.string()));
  if (req.buildUnix != 0 && req.buildUnix != *built) {
    return fail(errorf("sign: --build-unix {} but {} was built as {}", req.buildUnix, file.string(), *built));
  }
  // The parser accepts digits only, so this catches a built-in number of 0.
  if (*built <= 0) return fail(errorf("sign: {} is a build without a build number", file.string()));
  const int64_t buildUnix = *built;
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a path through a symbolic link is
  // accepted.
  if (!fs::equivalent(file.parent_path(), manifest.parent_path(), ec)) {
    return fail(errorf("sign: {} must sit in the manifest's folder {}", file.string(),
                       manifest.parent_path().string()));
  }
  auto key = loadKey(req.keyPath);
  if (!key) return fail(key.error());

  update::Manifest m;
  // With no manifest yet, signing starts from an empty one. One that exists but does not parse
  // stops the command instead of being overwritten.
  if (fs::exists(manifest, ec)) {
    auto text = readFile(manifest.string(), selfupdate::kMaxManifestBytes);
    if (!text) return fail(text.error());
    auto parsed = update::ParseManifest(*text);
    if (!parsed) return fail(parsed.error().wrap(manifest.string()));
    m = std::move(*parsed);
  }
  // A manifest has one version and build number for all its assets, and both go into each signed
  // message, so entries of another release cannot stay. Signing linux-amd64 as build 200 into a
  // manifest of build 100 drops its windows-amd64 entry; signing windows-amd64 as build 200
  // afterwards keeps both.
  if (m.Version != req.version || m.BuildUnix != buildUnix) {
    for (const auto& [platform, a] : m.Assets) {
      if (platform == req.platform) continue;
      out << fmt::format("dropped {} ({}): it was signed for {} (build {})\n", platform, a.File,
                         m.Version, m.BuildUnix);
    }
    m.Assets.clear();
  }
  m.Schema = 1;
  m.Version = req.version;
  m.BuildUnix = buildUnix;
  // Digest and size come from the same bytes in memory that gave the build number. The signature
  // stays empty until the message built from the other fields is signed.
  update::Asset a{name, lowerHexDigest(*data), static_cast<int64_t>(data->size()), ""};
  auto sig = key->Sign(update::SigningMessage(m.Version, m.BuildUnix, req.platform, a));
  if (!sig) return fail(sig.error());
  a.Signature = base64::EncodeStd(*sig);
  m.Assets[req.platform] = a;
  // What agents will check, before anything is written.
  if (auto sel = m.Select(key->PublicKey(), req.platform); !sel) return fail(sel.error().wrap("sign"));

  EDGE_TRY(replaceFile(manifest.string(), json::dump(update::ToJSON(m), 2) + "\n"));
  out << fmt::format("signed {}: {} ({} bytes, sha256 {}) for {} (build {})\n", req.platform, name,
                     a.Size, a.SHA256, m.Version, m.BuildUnix);
  return {};
}

Status Verify(const std::string& manifestPath, const std::string& publicKey,
              const std::string& platform, std::ostream& out) {
  if (manifestPath.empty() || publicKey.empty()) return fail("verify: --manifest and --pubkey are required");
  auto pub = update::ParsePublicKey(publicKey);
  if (!pub) return fail(pub.error());
  auto text = readFile(manifestPath, selfupdate::kMaxManifestBytes);
  if (!text) return fail(text.error());
  auto m = update::ParseManifest(*text);
  if (!m) return fail(m.error());
  // Printed as read, before any signature has been checked.
  out << fmt::format("manifest {} (build {})\n", m->Version, m->BuildUnix);

  std::vector<std::string> platforms;
  if (!platform.empty()) {
    platforms.push_back(platform);
  } else {
    for (const auto& [p, a] : m->Assets) platforms.push_back(p);
  }
  if (platforms.empty()) return fail("verify: the manifest has no assets");
  const fs::path dir = fs::absolute(manifestPath).parent_path();
  int failed = 0;
  for (const auto& p : platforms) {
    // Returning a Status from a lambda lets one bad asset be reported while the loop goes on to
    // the others.
    auto check = [&]() -> Status {
      auto a = m->Select(*pub, p);
      if (!a) return fail(a.error());
      if (a->Size > selfupdate::kMaxAssetBytes) {
        return fail(errorf("asset {} too large ({} bytes)", a->File, a->Size));
      }
      auto data = readFile((dir / a->File).string(), selfupdate::kMaxAssetBytes);
      if (!data) return fail(data.error());
      if (static_cast<int64_t>(data->size()) != a->Size) {
        return fail(errorf("{}: {} bytes, manifest says {}", a->File, data->size(), a->Size));
      }
      // Hex digits may be in either case in the manifest, so case is ignored.
      if (!equal_fold_ascii(lowerHexDigest(*data), a->SHA256)) {
        return fail(errorf("{}: sha256 mismatch", a->File));
      }
      out << fmt::format("ok {}: {} ({} bytes)\n", p, a->File, a->Size);
      return {};
    };
    if (auto st = check(); !st) {
      ++failed;
      out << fmt::format("FAIL {}: {}\n", p, st.error().message());
    }
  }
  if (failed > 0) return fail(errorf("verify: {} of {} assets failed", failed, platforms.size()));
  return {};
}

// Returns 0 on success, 1 when the command fails and 2 for wrong usage. The arguments come without
// the program name.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* usage =
      "usage:\n"
      "  tarvo-release keygen --out <private key file>\n"
      "  tarvo-release pubkey --key <private key file>\n"
      "  tarvo-release sign --manifest <dir>/manifest.json --key <file> --platform <os-arch>\n"
      "                     --file <dir>/<executable> --version <text> [--build-unix <seconds>]\n"
      "  tarvo-release verify --manifest <dir>/manifest.json --pubkey <base64> [--platform <os-arch>]\n";
  if (args.empty()) {
    err << usage;
    return 2;
  }
  const std::string word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  cli::FlagSet flags("tarvo-release " + word, err);
  Status st;
  if (word == "keygen") {
    // The flag calls return references that Parse fills in, so they are declared before it and
    // read after it.
    auto& keyOut = flags.String("out", "", "file for the new private key (created 0600)");
    if (!flags.Parse(rest)) return 2;
    st = Keygen(keyOut, out);
    // Goes to err so that out carries nothing but the public key and can be redirected to a file.
    if (st) err << "private key written to " << keyOut << " (keep it off the agents' machines)\n";
  } else if (word == "pubkey") {
    auto& key = flags.String("key", "", "private key file");
    if (!flags.Parse(rest)) return 2;
    st = PrintPublicKey(key, out);
  } else if (word == "sign") {
    SignRequest req;
    auto& manifest = flags.String("manifest", "", "manifest.json to create or update");
    auto& key = flags.String("key", "", "private key file");
    auto& platform = flags.String("platform", "", "platform key, such as windows-amd64 or linux-amd64");
    auto& file = flags.String("file", "", "the executable, in the manifest's folder");
    auto& version = flags.String("version", "", "version text of the build");
    auto& build = flags.Int("build-unix", 0,
                            "build number of the build (its time in Unix seconds); must be the one built into "
                            "the file, which is used when this is left out");
    if (!flags.Parse(rest)) return 2;
    // The values are matched by position and the first five are all text, so a swapped pair would
    // still compile.
    st = Sign({manifest, key, platform, file, version, build}, out);
  } else if (word == "verify") {
    auto& manifest = flags.String("manifest", "", "manifest.json to check");
    auto& pub = flags.String("pubkey", "", "the public key the agents carry (Base64)");
    auto& platform = flags.String("platform", "", "check this platform only");
    if (!flags.Parse(rest)) return 2;
    st = Verify(manifest, pub, platform, out);
  } else {
    err << "tarvo-release: unknown command " << quote(word) << "\n" << usage;
    return 2;
  }
  if (!st) {
    err << "tarvo-release: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace edge::release
