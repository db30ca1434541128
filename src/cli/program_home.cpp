/*
 * Copies the running program into its home folder for installation and takes it out again on
 * uninstall. Both directions work out the folder and file name through the same helper, so they
 * agree on the place as long as Env names the same folder. Failures come back wrapped with the
 * operation they belong to.
 */
#include "cli/program_home.h"

#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include <fmt/core.h>

#include "base/files.h"
#include "platform/program_home.h"
#include "selfupdate/exe_files.h"
#include "selfupdate/updater.h"

namespace edge::cli {
namespace {

struct Home {
  std::string dir;
  std::string exe;
};

Result<Home> home(const Env& env) {
  std::string dir = env.program_dir;
  if (dir.empty()) {
    auto d = platform::DefaultProgramDir();
    if (!d) return fail(d.error());
    dir = *d;
  }
  return Home{dir, joinPath(dir, platform::ProgramFileName())};
}

Result<std::string> readFileBytes(const std::string& path) {
  // Binary mode keeps the executable's bytes intact; text mode on Windows would translate line
  // endings.
  std::ifstream in(u8path(path), std::ios::binary);
  if (!in) return fail(fmt::format("open {}: cannot be read", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("read {}: failed", path));
  return data;
}

}  // namespace

Result<std::string> installProgram(const Env& env) {
  auto h = home(env);
  if (!h) return fail(h.error().wrap("install program"));
  auto self = env.executable ? env.executable() : platform::ExecutablePath();
  if (!self) return fail(self.error().wrap("install program"));
  // Already running from the home copy, so there is nothing to place and the file is not written
  // over itself.
  if (platform::SameFile(*self, h->exe)) return h->exe;
  auto data = readFileBytes(*self);
  if (!data) return fail(data.error().wrap("install program"));
  // The source is read before the folder is made, so an unreadable program leaves no empty folder
  // behind.
  if (auto st = platform::MakeProgramDir(h->dir); !st) return fail(st.error().wrap("install program"));
  auto files = selfupdate::SystemExeFiles();
  if (auto st = selfupdate::placeExecutable(h->exe, *data, *files); !st) {
    return fail(st.error().wrap("install program"));
  }
  return h->exe;
}

Status removeProgram(Env& env) {
  auto h = home(env);
  if (!h) return fail(h.error().wrap("uninstall program"));
  const std::string name = platform::ProgramFileName();
  // What an update leaves beside the copy while it runs or after a power cut.
  std::vector<std::string> names = {name + ".old", name + ".new", name + ".lock"};
  const bool packaged = platform::InstalledByPackage();
  // For a packaged install only the update leftovers are listed; the executable itself stays for
  // the MSI package to remove.
  if (!packaged) names.insert(names.begin(), name);
  auto removal = platform::RemoveProgram(h->dir, names);
  if (!removal) return fail(removal.error().wrap("uninstall program"));
  if (packaged) {
    env.out << fmt::format("Programa: {} queda para el paquete MSI (se quita desde Aplicaciones instaladas).\n",
                           h->exe);
    return {};
  }
  // When neither case holds, nothing is printed and the result is still success.
  if (removal->removed) {
    env.out << fmt::format("Programa eliminado: {}\n", h->dir);
  } else if (removal->after_restart) {
    env.out << fmt::format("Programa: {} se elimina al reiniciar Windows (estaba en uso).\n", h->dir);
  }
  return {};
}

}  // namespace edge::cli
