#include "cli/app.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/test_support.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program; the headers need not provide it.
extern char** environ;
#endif

namespace edge::cli {
namespace {

namespace fs = std::filesystem;

// The help format as users know it, with Go-style verbs; filled in by fill_help().
const std::string kHelpFormat = R"HELP(%s %s — agente local de workstation / dispositivos para tarvo

Uso (preferido — sesión de usuario):
  %[1]s login --server <url> --email <correo> --password <clave> [--config <ruta>]
        Inicia sesión con las mismas credenciales de Tarvo. Cuantos más addons
        tenga la org, más capacidades recibe el agente (print, cashdro, …).
        Con --password-stdin en vez de --password, la clave se lee de la entrada
        estándar y no queda en la línea de comandos (también en install).
  %[1]s run [--config <ruta>]
        Corre en primer plano (Ctrl+C para salir).

Uso legacy (código de emparejamiento, solo hardware dedicado):
  %[1]s pair --server <url> --code <XXXX-XXXX> [--config <ruta>]

  %[1]s install [--server <url> --email <e> --password <p> | --password-stdin]
                [--printer <nombre>] [--kiosk-url <url> --launch-browser] [--config <ruta>]
  %[1]s setup [--config <ruta>]
  %[1]s uninstall | start | stop | restart | status [--config <ruta>]
  %[1]s update [--check] [--config <ruta>]
        Busca e instala una versión firmada más nueva (también se hace solo cada 6 h).
  %[1]s printers | test-print | config | version

Config: --config > $%[3]s > %[4]s
)HELP";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: it would match at every position and the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string fill_help(const std::string& default_path) {
  std::string s = kHelpFormat;
  const std::string program(kProgramName);
  EXPECT_TRUE(s.starts_with("%s %s "));
  // The leading "%s %s" is 5 characters long; cutting just those keeps the space before the dash.
  s = program + " " + std::string(Version()) + s.substr(5);
  s = replace_all(s, "%[1]s", program);
  // Spelled out instead of taken from the program's constant, so renaming the variable there fails
  // the help tests.
  s = replace_all(s, "%[3]s", "TARVO_EDGE_AGENT_CONFIG");
  s = replace_all(s, "%[4]s", default_path);
  return s;
}

using testkit::TempDir;

using testkit::readFile;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command line in-process with its own streams and environment.
Outcome run_cli(const std::vector<std::string>& args, std::map<std::string, std::string> vars = {}) {
  // Gives the default configuration path a known root unless the test sets its own.
  if (!vars.contains("ProgramData")) vars["ProgramData"] = "/pd";
  std::ostringstream out;
  std::ostringstream err;
  // Lookups go to the copied map alone, so variables of the machine running the tests do not reach
  // a command through env.getenv. The Env members not named here keep their defaults.
  Env env{out, err, [vars](const std::string& k) -> std::optional<std::string> {
            auto it = vars.find(k);
            if (it == vars.end()) return std::nullopt;
            return it->second;
          }};
  int code = RunCLI(args, env);
  return {code, out.str(), err.str()};
}

// The path that ProgramData=/pd leads to, on systems other than Windows too. Both run_cli and
// run_binary set that variable by default.
const std::string kDefaultPath = testkit::nativePath("/pd/tarvo-edge-agent/config.json");

TEST(CLI, HelpTextByteForByte) {
  EXPECT_EQ(HelpText([](const std::string& k) -> std::optional<std::string> {
              if (k == "ProgramData") return "/pd";
              return std::nullopt;
            }),
            fill_help(kDefaultPath));
}

TEST(CLI, VersionLine) {
  // The literal v1 pins the protocol number: raising it in the program fails this test until the
  // text here follows.
  EXPECT_EQ(VersionLine(), std::string(kProgramName) + " " + std::string(Version()) + " (" +
                               std::string(Platform()) + ", protocol v1)\n");
}

TEST(CLI, CommandWordsAndExitCodes) {
  const std::string help = fill_help(kDefaultPath);
  const std::string version = VersionLine();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The first argument is always taken as the word, so an option in front of `run` is reported as
  // an unknown command. `-help` is no help word in this position, though a command's own flags
  // accept it. In the last case the accented letter's bytes stay as they are while the newline is
  // shown escaped.
  const Case cases[] = {
      {{}, 2, "", help},
      {{"help"}, 0, "", help},
      {{"-h"}, 0, "", help},
      {{"--help"}, 0, "", help},
      {{"version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
      {{"--version", "extra"}, 0, version, ""},
      {{"RUN"}, 2, "", "unknown command \"RUN\"\n\n" + help},
      {{"Run"}, 2, "", "unknown command \"Run\"\n\n" + help},
      {{"--config", "x", "run"}, 2, "", "unknown command \"--config\"\n\n" + help},
      {{"-help"}, 2, "", "unknown command \"-help\"\n\n" + help},
      {{""}, 2, "", "unknown command \"\"\n\n" + help},
      {{"imprimir\xc3\xa1\n"}, 2, "", "unknown command \"imprimir\xc3\xa1\\n\"\n\n" + help},
  };
  for (const auto& c : cases) {
    Outcome r = run_cli(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(CLI, RunWithAnUndefinedFlagFailsBeforeStarting) {
  Outcome r = run_cli({"run", "--bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The message appears twice: the flag set writes it with the usage text while parsing, then
  // RunCLI prints the returned error. Checking both ends leaves the list of flags in between free
  // to change.
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of run:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nerror: flag provided but not defined: -bogus\n")) << r.err;
}

TEST(CLI, ConfigCommandMasksSecrets) {
  TempDir tmp;
  const std::string token = "abcdef" + std::string(58, 'x');
  std::string path = tmp.file("config.json",
      R"({"server_url":"https://tarvo.example/","token":")" + token +
      R"(","pairing_code":"TVO-7Q2K-9XW4","email":"a@b.c","cashdro":{"ip":"10.0.0.5","pass":"secret"},"port_local":0})");
  const std::string body =
      "{\n"
      "  \"server_url\": \"https://tarvo.example\",\n"
      "  \"token\": \"abcdef…(64 chars)\",\n"
      "  \"pairing_code\": \"••••\",\n"
      "  \"device\": {},\n"
      "  \"email\": \"a@b.c\",\n"
      "  \"cashdro\": {\n"
      "    \"ip\": \"10.0.0.5\",\n"
      "    \"pass\": \"••••\",\n"
      "    \"insecure_tls\": true\n"
      "  },\n"
      "  \"launch_browser\": false,\n"
      "  \"port_local\": 0\n"
      "}";
  const std::string before = readFile(path);

  for (const auto& args : {std::vector<std::string>{"config", "--config", path},
                           std::vector<std::string>{"config", "-config=" + path}}) {
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, testkit::nativePath(path) + "\n" + body + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(token.substr(6)), std::string::npos) << "the token must never be shown";
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.out.find("7Q2K"), std::string::npos) << "the pairing code must never be shown";
  }
  Outcome by_env = run_cli({"config"}, {{"TARVO_EDGE_AGENT_CONFIG", path}});
  EXPECT_EQ(by_env.out, testkit::nativePath(path) + "\n" + body + "\n");
  EXPECT_EQ(readFile(path), before) << "config never rewrites the file";

  // No file yet: the defaults at the default path.
  Outcome fresh = run_cli({"config"}, {{"ProgramData", tmp.dir().string()}});
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(fresh.out, testkit::nativePath((tmp.dir() / "tarvo-edge-agent" / "config.json").string()) +
                           "\n{\n  \"server_url\": \"\",\n  \"device\": {},\n  \"cashdro\": {\n"
                           "    \"insecure_tls\": true\n  },\n  \"launch_browser\": false,\n"
                           "  \"port_local\": 9310\n}\n");
}

TEST(CLI, ConfigCommandErrors) {
  TempDir tmp;
  std::string dir = (tmp.dir() / "config.json").string();
  // A folder where the file should be makes reading fail for every account, whereas permission
  // bits would not stop root.
  fs::create_directory(dir);
  Outcome unreadable = run_cli({"config", "--config", dir});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.out, "");
#ifdef _WIN32  // Windows refuses to open a folder as a file
  const std::string shown = testkit::nativePath(dir);
  EXPECT_EQ(unreadable.err, "error: read " + shown + ": open " + shown + ": permission denied\n");
#else
  // Here opening a folder for reading succeeds and the read itself fails, so the inner message
  // names read, not open.
  EXPECT_EQ(unreadable.err, "error: read " + dir + ": read " + dir + ": is a directory\n");
#endif

  // Valid JSON of the wrong shape, so the failure comes from the type of the top-level value and
  // not from the syntax.
  std::string bad = tmp.file("bad.json", "[]");
  Outcome parse = run_cli({"config", "--config", bad});
  EXPECT_EQ(parse.code, 1);
  EXPECT_EQ(parse.err, "error: parse " + testkit::nativePath(bad) +
                           ": json: cannot unmarshal array into Go value of type main.Config\n");
  // A failed load must leave the user's file as it was.
  EXPECT_EQ(readFile(bad), "[]");

  // The usage text that the flag set writes to env.err on each parse failure below, before RunCLI
  // adds its error line.
  const std::string flag_list = "Usage of config:\n  -config string\n    \truta del config.json\n";
  Outcome undefined = run_cli({"config", "-x"});
  EXPECT_EQ(undefined.code, 1);
  EXPECT_EQ(undefined.out, "");
  EXPECT_EQ(undefined.err, "flag provided but not defined: -x\n" + flag_list +
                               "error: flag provided but not defined: -x\n");
  // After a command word, a help request comes back from Parse as an error, so the exit code is 1,
  // while `help` as the first word gives 0. No message precedes the usage text in this case.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Outcome help = run_cli({"config", h});
    EXPECT_EQ(help.code, 1) << h;
    EXPECT_EQ(help.err, flag_list + "error: flag: help requested\n") << h;
  }
  // --config is the last argument, so no value is left for it.
  Outcome missing = run_cli({"config", "--config"});
  EXPECT_EQ(missing.err, "flag needs an argument: -config\n" + flag_list +
                             "error: flag needs an argument: -config\n");
}

TEST(CLI, LoggerFollowsTheConfig) {
  TempDir tmp;
  config::Config cfg = config::Config::Default((tmp.dir() / "config.json").string());
  // Nothing in this test creates the logs folder, so has_file() below also shows that a missing
  // folder does not prevent the log file.
  cfg.LogFile = (tmp.dir() / "logs" / "agent.log").string();
  // Starts before the logger exists, so all it writes to standard error is captured.
  testing::internal::CaptureStderr();
  {
    // The inner scope gives up the test's reference to the logger before the file is read back.
    LoggerPtr log = newLogger(&cfg);
    ASSERT_TRUE(log->has_file());
    log->log("hello");
  }
  std::string err = testing::internal::GetCapturedStderr();
  // Comparing the file with the captured text checks that both got the same line, without having
  // to know what comes before the message.
  EXPECT_EQ(readFile(cfg.LogFile), err);
  EXPECT_TRUE(err.ends_with(" hello\n"));
  EXPECT_FALSE(newLogger(nullptr)->has_file());
}

#ifndef _WIN32
// The real program: standard output and standard error kept apart, exit codes as documented.
// (The Windows program's exit codes and streams are checked by the end-to-end run under Wine.)
Outcome run_binary(const std::vector<std::string>& args, const fs::path& dir) {
  // The build supplies the program's path as a macro. It serves both as argv[0] and as the file to
  // spawn.
  std::vector<std::string> argv_s = {EDGE_AGENT_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // posix_spawn takes arrays of char* that end with a null pointer. The pointers refer to the
  // strings in argv_s, so that vector must not change once they are collected.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Drops inherited values of the two variables that decide the configuration path. A second
    // ProgramData entry would leave it open which one the program sees, and an inherited
    // TARVO_EDGE_AGENT_CONFIG would override the default path.
    if (kv.starts_with("ProgramData=") || kv.starts_with("TARVO_EDGE_AGENT_CONFIG=")) continue;
    env_s.emplace_back(kv);
  }
  env_s.push_back("ProgramData=/pd");
  std::vector<char*> envp;
  // env_s is complete by now; adding to it later could move the strings these pointers refer to.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string out_path = (dir / "stdout").string();
  std::string err_path = (dir / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 each get a file of their own. Files need no reader while the program runs,
  // so long output cannot block it as a full pipe would. O_TRUNC empties them for each run, since
  // a test calls this repeatedly with the same folder.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself; 0 means the process was started.
  EXPECT_EQ(rc, 0) << "spawn " << argv[0];
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status below has a meaning only after a normal exit, so an end by signal is reported
  // here.
  EXPECT_TRUE(WIFEXITED(status));
  // The files are read after waitpid, when the program can no longer add to them.
  return {WEXITSTATUS(status), readFile(out_path), readFile(err_path)};
}

TEST(CLI, RealBinary) {
  TempDir tmp;
  const std::string help = fill_help(kDefaultPath);

  Outcome none = run_binary({}, tmp.dir());
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  // The same text that HelpText is checked against in-process, so this run adds the check that
  // main passes arguments and streams through unchanged.
  EXPECT_EQ(none.err, help);

  Outcome version = run_binary({"--version"}, tmp.dir());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, VersionLine());
  EXPECT_EQ(version.err, "");

  Outcome help_run = run_binary({"help"}, tmp.dir());
  EXPECT_EQ(help_run.code, 0);
  EXPECT_EQ(help_run.out, "");
  EXPECT_EQ(help_run.err, help);

  Outcome unknown = run_binary({"Run"}, tmp.dir());
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command \"Run\"\n\n" + help);

  std::string path = tmp.file("config.json", R"({"server_url":"x.example"})");
  Outcome config = run_binary({"config", "--config", path}, tmp.dir());
  EXPECT_EQ(config.code, 0);
  // Just the start is compared, as ConfigCommandMasksSecrets covers the full body.
  EXPECT_TRUE(config.out.starts_with(path + "\n{\n  \"server_url\": \"https://x.example\",\n"))
      << config.out;
  EXPECT_EQ(config.err, "");

  Outcome bad_flag = run_binary({"config", "-x"}, tmp.dir());
  EXPECT_EQ(bad_flag.code, 1);
  EXPECT_EQ(bad_flag.out, "");
  // Both copies of the message belong on standard error, which leaves standard output empty for a
  // script that reads it.
  EXPECT_TRUE(bad_flag.err.starts_with("flag provided but not defined: -x\nUsage of config:\n"));
  EXPECT_TRUE(bad_flag.err.ends_with("\nerror: flag provided but not defined: -x\n"));
}

#endif  // _WIN32

}  // namespace
}  // namespace edge::cli
