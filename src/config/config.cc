#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/gofmt/duration.h"
#include "core/gofmt/number.h"
#include "core/gofmt/quote.h"
#include "core/strings/strings.h"

extern char** environ;

namespace qz::config {

namespace internal {

Error NumberError(gofmt::NumError e) {
  return Error(e == gofmt::NumError::kRange ? "value out of range" : "parse error");
}

Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view text) {
  return gofmt::ParseDuration(text);
}

std::string FormatDurationValue(std::chrono::nanoseconds d) {
  // Option texts write a zero span as a bare 0, the one form that needs no unit.
  if (d.count() == 0) {
    return "0";
  }
  return gofmt::FormatDuration(d);
}

}  // namespace internal

namespace {

constexpr size_t kUsageColumn = 30;
constexpr size_t kNameColumn = 27;
constexpr std::string_view kMask = "****";
constexpr std::string_view kHelpUsage = "Show this usage message";

// codePoints counts the characters of a UTF-8 text (bytes that do not continue a
// sequence), which is how many columns a left-aligned name takes.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// printable strips the quotes of the quoted form, leaving a text that is safe to put in a
// message whatever bytes it held.
std::string printable(std::string_view s) {
  std::string q = gofmt::Quote(s);
  return q.substr(1, q.size() - 2);
}

// jsonParseMessage turns the JSON parser's message into ours: without the library's tag,
// and with any raw bytes of the input it quotes escaped.
std::string jsonParseMessage(const std::string& what) {
  std::string_view msg = what;
  if (!msg.empty() && msg.front() == '[') {
    if (const size_t end = msg.find("] "); end != std::string_view::npos) {
      msg.remove_prefix(end + 2);
    }
  }
  return printable(msg);
}

// Whole numbers up to this size are exact in a double, so a JSON number within it that has
// no fraction is an integer whatever way it was written (1234, 1234.0, 1.234e3).
constexpr int64_t kMaxExactWhole = int64_t{1} << 53;

// The text of a JSON number: a whole number within +-2^53 in plain digits, so that integer
// options accept it however large it is; any other number in the shortest form that reads
// back exactly (with the exponent form from a decimal exponent of 6 up, so 1e20 is "1e+20").
std::string numberText(int64_t v) {
  if (v >= -kMaxExactWhole && v <= kMaxExactWhole) {
    return fmt::format("{}", v);
  }
  return gofmt::FormatFloat(static_cast<double>(v));
}

std::string numberText(uint64_t v) {
  if (v <= static_cast<uint64_t>(kMaxExactWhole)) {
    return fmt::format("{}", v);
  }
  return gofmt::FormatFloat(static_cast<double>(v));
}

std::string numberText(double v) {
  if (std::trunc(v) == v && std::fabs(v) <= static_cast<double>(kMaxExactWhole)) {
    // Exact: the value is whole and within the range a double holds without rounding. A
    // negative zero becomes a plain 0.
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return gofmt::FormatFloat(v);
}

// memberText is the text a configuration file member stands for: strings as they are,
// booleans as true/false, numbers as numberText writes them.
Result<std::string> memberText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return v.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return std::string(gofmt::FormatBool(v.get<bool>()));
    case nlohmann::ordered_json::value_t::number_integer:
      return numberText(v.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return numberText(v.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      // The parser rejects numbers beyond the double range, so this is always finite.
      return numberText(v.get<double>());
    default:
      return Fail(fmt::format("a JSON {} is not an option value", v.type_name()));
  }
}

}  // namespace

Config::Config()
    : out_(&std::cout),
      // Other tasks may already run when the informational options end the process, so the
      // process ends without running static destructors under them; output is flushed first.
      exit_([](int status) {
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
      }),
      environment_(ProcessEnvironment) {}

Config::~Config() = default;

void Config::Init() {
  if (flags_ != nullptr) {
    return;
  }
  flags_ = std::make_unique<FlagSet>();
  flags_->Var(Variable(&ConfigFile).Holder(), "config-file",
              "Read configuration from this array of files");
  flags_->Var(Variable(&version_).Holder(), "version", "Show version and exit");
  flags_->Var(Variable(&help_).Holder(), "help", kHelpUsage);
  flags_->Var(Variable(&help_).Holder(), "h", kHelpUsage);
  Hide({"h"});
}

Result<void> Config::Parse() {
  std::vector<std::string> args = ProcessArguments();
  if (!args.empty()) {
    args.erase(args.begin());
  }
  return Parse(args);
}

Result<void> Config::Parse(const std::vector<std::string>& args) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Fail("invalid character in environment prefix: '='");
  }
  if (auto r = flags_->Parse(args); !r) {
    return r;
  }
  // Only the command line can ask for the version: the environment and the files are not
  // read yet.
  if (version_) {
    *out_ << fmt::format("{} version {}\n", Name, Version.String()) << std::flush;
    exit_(0);
    return {};
  }
  const std::vector<std::string> environment = environment_();
  SetMultiple(Normalize(environment));
  if (!ConfigFile.empty()) {
    // The list is fixed before the first file is read; a file that names other files only
    // changes what the option reports.
    const std::string list = ConfigFile;
    for (std::string_view path : strings::Split(list, ",")) {
      if (auto r = readFile(std::string(path)); !r) {
        return r;
      }
    }
  }
  if (help_) {
    Usage(false);
    exit_(0);
    return {};
  }
  return {};
}

std::map<std::string, std::string> Config::Normalize(std::span<const std::string> environ) const {
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> out;
  for (const std::string& entry : environ) {
    if (!entry.starts_with(prefix)) {
      continue;
    }
    const size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) {
      continue;
    }
    std::string key = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : key) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[std::move(key)] = entry.substr(eq + 1);
  }
  return out;
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) {
  Init();
  std::set<std::string, std::less<>> alreadySet;
  flags_->Visit([&alreadySet](const Flag& f) { alreadySet.insert(f.Name()); });
  for (const auto& [name, value] : values) {
    if (alreadySet.contains(name)) {
      continue;
    }
    // Values from these sources are best effort: a rejected one leaves the option unset.
    (void)flags_->Set(name, value);
  }
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    hidden_.emplace_back(n);
  }
}

void Config::Hide(std::span<const std::string> names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::Sensitive(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    sensitive_[std::string(n)] = true;
  }
}

void Config::Sensitive(std::span<const std::string> names) {
  for (const std::string& n : names) {
    sensitive_[n] = true;
  }
}

void Config::Add(Variable var, std::string_view name, std::string_view usage) {
  Init();
  flags_->Var(var.Holder(), name, usage);
}

void Config::AddMultiple(const Options& options) {
  for (const auto& [name, option] : options) {
    Add(option.VarPtr, name, option.Usage);
    if (option.Hidden) {
      Hide({name});
    }
    if (option.Sensitive) {
      Sensitive({name});
    }
  }
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (flags_ == nullptr) {
    return out;
  }
  flags_->VisitAll([this, &out](const Flag& f) {
    out[f.Name()] = CurrentOption{f.String(), isSensitive(f.Name())};
  });
  return out;
}

void Config::Usage(bool showHidden) {
  Init();
  std::string text = fmt::format("{} is {}\n\n", Name, Synopsis);
  flags_->VisitAll([&](const Flag& f) {
    if (!showHidden && IsHidden(f.Name())) {
      return;
    }
    // A sensitive default is masked like a sensitive current value.
    std::string def = f.DefValue();
    if (isSensitive(f.Name()) && !def.empty()) {
      def = kMask;
    }
    std::string s = fmt::format("  -{}={}", f.Name(), gofmt::Quote(def));
    if (s.size() <= kUsageColumn) {
      s.append(kUsageColumn - s.size(), ' ');
    } else {
      s += '\n';
      s.append(kUsageColumn, ' ');
    }
    text += s;
    text += ' ';
    text += f.Usage();
    text += '\n';
  });
  text += "\n  Flag                         Current value\n";
  text += "--------------------------------------------\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!showHidden && IsHidden(f.Name())) {
      return;
    }
    std::string value = f.String();
    if (isSensitive(f.Name()) && !value.empty()) {
      value = kMask;
    }
    text += "  -";
    text += f.Name();
    const size_t width = codePoints(f.Name());
    if (width < kNameColumn) {
      text.append(kNameColumn - width, ' ');
    }
    text += ' ';
    text += gofmt::Quote(value);
    text += '\n';
  });
  *out_ << text << std::flush;
}

template <class T>
T& Config::fresh(T value) {
  auto p = std::make_shared<T>(std::move(value));
  T& ref = *p;
  owned_.push_back(std::move(p));
  return ref;
}

void Config::BoolVar(bool& var, std::string_view name, bool value, std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

bool& Config::Bool(std::string_view name, bool value, std::string_view usage) {
  bool& var = fresh(value);
  Add(&var, name, usage);
  return var;
}

void Config::IntVar(int64_t& var, std::string_view name, int64_t value, std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

int64_t& Config::Int(std::string_view name, int64_t value, std::string_view usage) {
  int64_t& var = fresh(value);
  Add(&var, name, usage);
  return var;
}

void Config::Int64Var(int64_t& var, std::string_view name, int64_t value, std::string_view usage) {
  IntVar(var, name, value, usage);
}

int64_t& Config::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return Int(name, value, usage);
}

void Config::UintVar(uint64_t& var, std::string_view name, uint64_t value, std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

uint64_t& Config::Uint(std::string_view name, uint64_t value, std::string_view usage) {
  uint64_t& var = fresh(value);
  Add(&var, name, usage);
  return var;
}

void Config::Uint64Var(uint64_t& var, std::string_view name, uint64_t value,
                       std::string_view usage) {
  UintVar(var, name, value, usage);
}

uint64_t& Config::Uint64(std::string_view name, uint64_t value, std::string_view usage) {
  return Uint(name, value, usage);
}

void Config::Float64Var(double& var, std::string_view name, double value, std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

double& Config::Float64(std::string_view name, double value, std::string_view usage) {
  double& var = fresh(value);
  Add(&var, name, usage);
  return var;
}

void Config::StringVar(std::string& var, std::string_view name, std::string_view value,
                       std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

std::string& Config::String(std::string_view name, std::string_view value, std::string_view usage) {
  std::string& var = fresh(std::string(value));
  Add(&var, name, usage);
  return var;
}

void Config::DurationVar(std::chrono::nanoseconds& var, std::string_view name,
                         std::chrono::nanoseconds value, std::string_view usage) {
  var = value;
  Add(&var, name, usage);
}

std::chrono::nanoseconds& Config::Duration(std::string_view name, std::chrono::nanoseconds value,
                                           std::string_view usage) {
  std::chrono::nanoseconds& var = fresh(value);
  Add(&var, name, usage);
  return var;
}

void Config::Var(config::Value& value, std::string_view name, std::string_view usage) {
  Add(&value, name, usage);
}

const Flag* Config::Lookup(std::string_view name) {
  Init();
  return flags_->Lookup(name);
}

Result<void> Config::Set(std::string_view name, std::string_view value) {
  Init();
  return flags_->Set(name, value);
}

void Config::VisitAll(const std::function<void(const Flag&)>& fn) {
  Init();
  flags_->VisitAll(fn);
}

void Config::Visit(const std::function<void(const Flag&)>& fn) {
  Init();
  flags_->Visit(fn);
}

const std::vector<std::string>& Config::Args() {
  Init();
  return flags_->Args();
}

std::string Config::Arg(size_t i) {
  const auto& args = Args();
  return i < args.size() ? args[i] : std::string();
}

size_t Config::NArg() { return Args().size(); }

size_t Config::NFlag() {
  Init();
  return flags_->NFlag();
}

Result<void> Config::readFile(const std::string& path) {
  Init();
  // The file is opened without waiting, so that a named pipe given by mistake cannot hold
  // start-up; reading it then fails and is ignored like any other read error.
  fd::UniqueFd fd;
  int openErr = EINVAL;  // an embedded NUL cannot name a file
  if (path.find('\0') == std::string::npos) {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    openErr = errno;
  }
  if (!fd) {
    std::string failure = fd::ErrorText("open", printable(path), openErr);
    if (flags_->IsSet("config-file")) {
      return Fail(std::move(failure));
    }
    // A default file that is not there (nor its directory) is simply not in use; one that is
    // there but cannot be opened holds configuration this run goes without.
    if (openErr != ENOENT && openErr != ENOTDIR) {
      unreadFiles_.push_back(std::move(failure));
    }
    return {};
  }
  std::string contents;
  bool readFailed = false;
  int readErr = 0;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n > 0) {
      contents.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    readFailed = n < 0;
    readErr = errno;
    break;
  }
  fd.Reset();
  if (readFailed) {
    unreadFiles_.push_back(fd::ErrorText("read", printable(path), readErr));
    return {};
  }
  const size_t known = unknownKeys_.size();
  auto applied = readJsonBuffer(contents);
  for (size_t i = known; i < unknownKeys_.size(); ++i) {
    unknownKeys_[i].File = path;
  }
  if (!applied) {
    return Fail(fmt::format("{}: {}", printable(path), applied.error().Message()));
  }
  return {};
}

Result<void> Config::readJsonBuffer(std::string_view contents) {
  Init();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(contents.begin(), contents.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return Fail(jsonParseMessage(e.what()));
  }
  if (!doc.is_object()) {
    return Fail(fmt::format("the configuration is a JSON {}, not an object", doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    if (flags_->Lookup(name) == nullptr) {
      unknownKeys_.push_back(UnknownKey{.File = "", .Name = name});
      continue;
    }
    if (flags_->IsSet(name)) {
      continue;
    }
    auto text = memberText(value);
    if (!text) {
      return Fail(
          fmt::format("invalid value for option {}: {}", printable(name), text.error().Message()));
    }
    if (auto r = flags_->Set(name, *text); !r) {
      return Fail(fmt::format("invalid value {} for option {}: {}", gofmt::Quote(*text), name,
                              r.error().Message()));
    }
  }
  return {};
}

void Config::SetOutput(std::ostream& out) { out_ = &out; }

void Config::SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

void Config::SetEnvironment(std::function<std::vector<std::string>()> environment) {
  environment_ = std::move(environment);
}

bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

bool Config::isSensitive(std::string_view name) const {
  const auto it = sensitive_.find(name);
  return it != sensitive_.end() && it->second;
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

}  // namespace qz::config
