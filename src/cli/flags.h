// Command-line flags with the conventions the agent's users already type: one or two dashes,
// "-name=value" or "-name value", booleans without a value, parsing stops at the first argument
// that is not a flag (or after "--"). Errors are printed with the flag list and returned.
// One FlagSet per command invocation; not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace edge::cli {

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);

  // Register flags; the returned references stay valid for the FlagSet's life.
  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);

  // Parses `args`; on error prints the error and the flag list to the output and returns it.
  // "-h" / "-help" print the flag list and return ErrHelp().
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  [[nodiscard]] bool WasSet(const std::string& name) const;
  void PrintDefaults() const;
  [[nodiscard]] const std::string& Name() const { return name_; }

  static const Error& ErrHelp();

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
  };
  Status failf(const std::string& msg);
  void usage() const;

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

}  // namespace edge::cli
