#pragma once

// The configuration set of an agent program: named, typed options with defaults and usage
// texts, filled from the command line, from environment variables that carry the program's
// prefix, from JSON configuration files and finally from whatever the caller applies with
// SetMultiple (the values stored at the service). The first source that sets an option wins;
// an option no source sets keeps its default. Config also prints the version line and the
// usage screen, hides internal options from that screen, masks secret ones, and gives the
// current configuration as text values for reporting.
//
// The program supplies its name, version, synopsis, default configuration files and
// environment prefix in the public fields, then calls Init, registers its options and calls
// Parse. One Config exists per program; it is filled on the start-up task and not written
// afterwards, so it takes no locks. The caller owns every option variable and must keep it
// alive (and in place) as long as the Config. A Config cannot be copied or moved because
// the `config-file` option writes into its own ConfigFile field.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/flagset.h"
#include "config/value.h"
#include "core/error/error.h"

namespace qz::config {

// Version is a program version; its text form is the text itself.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: a version is its text.
  Version(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// Option is a registration request for AddMultiple.
struct Option {
  std::string Usage;
  Variable VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

// CurrentOption is one reported value: its text form and whether it is a secret.
struct CurrentOption {
  std::string Value;
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Program name: names the registry, printed in the version line and the usage header.
  std::string Name;
  config::Version Version;
  // Printed under the usage header; may hold line breaks.
  std::string Synopsis;
  // Comma-separated configuration file paths; the default of option `config-file`, and the
  // variable that option writes.
  std::string ConfigFile;
  // Prefix of environment variable names, without the joining "_".
  std::string EnvPrefix;

  // Init creates the registry with the built-in options `config-file`, `version`, `help`
  // and the hidden `h`; later calls do nothing. Registration calls it when needed.
  void Init();

  // Parse fills the configuration: the command line, then (unless `version` was given on
  // it) the environment and the configuration files. `version` prints the version line and
  // `help` (from any source) the usage screen; both then end the process with status 0
  // through the exit procedure. When that procedure returns (tests), Parse returns with no
  // error. Without arguments the process's own arguments after the program name are used.
  // Nothing is printed on error; the error is returned.
  Result<void> Parse();
  Result<void> Parse(const std::vector<std::string>& args);

  // Normalize turns environment entries ("NAME=value") that start with EnvPrefix + "_" into
  // option names and values: QZ_LOG_LEVEL=6 gives log-level = 6. Other entries are ignored;
  // a later entry for the same option replaces an earlier one.
  std::map<std::string, std::string> Normalize(std::span<const std::string> environ) const;

  // SetMultiple sets each option named in `values` that nothing has set so far. Unknown
  // names and values an option rejects are dropped silently.
  void SetMultiple(const std::map<std::string, std::string>& values);

  // Hide leaves the named options out of the usage screen (unless hidden options are
  // asked for). Names may be hidden before they are registered.
  void Hide(std::initializer_list<std::string_view> names);
  void Hide(std::span<const std::string> names);

  // Sensitive marks the named options as secrets: the usage screen masks their values and
  // CurrentConfig flags them.
  void Sensitive(std::initializer_list<std::string_view> names);
  void Sensitive(std::span<const std::string> names);

  // Add registers an option bound to the caller's variable; the variable's current value is
  // the default. A Variable that refers to nothing ends the process (Panic) with
  // "variable type not supported for option NAME"; registering a name twice is a Panic too
  // ("flag redefined: NAME").
  void Add(Variable var, std::string_view name, std::string_view usage);

  // AddMultiple registers every entry with Add, then hides it and marks it sensitive as the
  // entry asks.
  void AddMultiple(const Options& options);

  // CurrentConfig gives every registered option, hidden and built-in ones included, with
  // the text form of its current value (in clear) and whether it is sensitive.
  CurrentOptions CurrentConfig() const;

  // IsHidden tells whether the usage screen leaves the option out unless asked for all.
  bool IsHidden(std::string_view name) const;

  // Usage prints the usage screen to the output: header, defaults, current values. Hidden
  // options are listed only when `showHidden` is true. The values of a sensitive option,
  // default and current, are shown as "****" when they are not empty.
  void Usage(bool showHidden);

  // Typed registration. The ...Var forms set the caller's variable to `value` and register
  // it; the others register a fresh variable owned by the Config and return it.
  void BoolVar(bool& var, std::string_view name, bool value, std::string_view usage);
  bool& Bool(std::string_view name, bool value, std::string_view usage);
  void IntVar(int64_t& var, std::string_view name, int64_t value, std::string_view usage);
  int64_t& Int(std::string_view name, int64_t value, std::string_view usage);
  void Int64Var(int64_t& var, std::string_view name, int64_t value, std::string_view usage);
  int64_t& Int64(std::string_view name, int64_t value, std::string_view usage);
  void UintVar(uint64_t& var, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t& Uint(std::string_view name, uint64_t value, std::string_view usage);
  void Uint64Var(uint64_t& var, std::string_view name, uint64_t value, std::string_view usage);
  uint64_t& Uint64(std::string_view name, uint64_t value, std::string_view usage);
  void Float64Var(double& var, std::string_view name, double value, std::string_view usage);
  double& Float64(std::string_view name, double value, std::string_view usage);
  void StringVar(std::string& var, std::string_view name, std::string_view value,
                 std::string_view usage);
  std::string& String(std::string_view name, std::string_view value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds& var, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  std::chrono::nanoseconds& Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);
  // Var registers a caller's own Value.
  void Var(config::Value& value, std::string_view name, std::string_view usage);

  // Lookup gives the option of that name, or null.
  const Flag* Lookup(std::string_view name);
  // Set sets an option by name: "no such flag -NAME" for an unknown name, the value's
  // reason for a bad value. A successful Set counts the option as set.
  Result<void> Set(std::string_view name, std::string_view value);
  // VisitAll visits every option, Visit every set option, by ascending name.
  void VisitAll(const std::function<void(const Flag&)>& fn);
  void Visit(const std::function<void(const Flag&)>& fn);
  // The positional arguments left after Parse.
  const std::vector<std::string>& Args();
  std::string Arg(size_t i);
  size_t NArg();
  // The number of options set.
  size_t NFlag();

  // readFile applies one configuration file. A file that cannot be opened is an error when
  // `config-file` is set; while the built-in default list is in use, a file that is not there
  // is skipped and one that is there but cannot be opened is skipped and noted in
  // UnreadFiles. A read error after opening is noted there too, and the file contributes
  // nothing.
  Result<void> readFile(const std::string& path);

  // readJsonBuffer applies the members of a JSON object (option name to string, number or
  // boolean) to the options nothing has set yet. Names that are no option are skipped and
  // noted in UnknownKeys; the first value an option rejects is returned as the error, after
  // the members before it were applied.
  Result<void> readJsonBuffer(std::string_view contents);

  // A member of a configuration file that names no option: the file (empty when the member
  // came to readJsonBuffer directly) and the name as written.
  struct UnknownKey {
    std::string File;
    std::string Name;
    friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
  };

  // What reading the configuration files passed over without failing, in the order met, for
  // the caller to report: files that were not read ("open PATH: REASON" or "read PATH:
  // REASON") and members that name no option.
  const std::vector<std::string>& UnreadFiles() const { return unreadFiles_; }
  const std::vector<UnknownKey>& UnknownKeys() const { return unknownKeys_; }

  // Seams for tests. Output goes to standard output, the exit procedure is std::exit and
  // the environment is the process's, unless replaced here.
  void SetOutput(std::ostream& out);
  void SetExit(std::function<void(int)> exit);
  void SetEnvironment(std::function<std::vector<std::string>()> environment);

 private:
  bool isSensitive(std::string_view name) const;
  template <class T>
  T& fresh(T value);

  std::unique_ptr<FlagSet> flags_;  // absent until Init
  std::vector<std::string> hidden_;
  std::map<std::string, bool, std::less<>> sensitive_;
  bool version_ = false;
  bool help_ = false;                         // written by `help` and by `h`
  std::vector<std::shared_ptr<void>> owned_;  // fresh variables of the registration calls
  std::vector<std::string> unreadFiles_;
  std::vector<UnknownKey> unknownKeys_;
  std::ostream* out_;
  std::function<void(int)> exit_;
  std::function<std::vector<std::string>()> environment_;
};

// ProcessArguments gives the arguments the process was started with, the program name
// first.
std::vector<std::string> ProcessArguments();

// ProcessEnvironment gives the process's environment entries ("NAME=value").
std::vector<std::string> ProcessEnvironment();

}  // namespace qz::config
