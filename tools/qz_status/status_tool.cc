/*
 * Parses a command line, asks one or several agents for their status over local sockets, and turns
 * each JSON reply into a text table or passes it through. Run parses the arguments first, then
 * either lets runAll go through the sockets that FindHostIds lists or settles on a single host ID,
 * and both ways end in askOne. There Query does the socket exchange under one deadline, the reply
 * is parsed and checked, and FormatTable renders it through small helpers that accept missing or
 * wrongly typed fields. Failures travel up as Result errors or nonzero returns and are worded on
 * err, while out receives only finished output. No state is kept between calls, so the functions
 * depend on their arguments and on the sockets alone.
 */
#include "qz_status/status_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "agents/board/endpoint.h"
#include "agents/metricagent/identity/identity.h"
#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"

namespace qz::status_tool {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kProgram = "qz-status";

// The placeholders are numbered because the agent name appears several times in the text. The
// timeout default and the exit statuses are written out literally, so they must be changed
// together with Options::timeout and with the return values of Run, askOne and runAll.
std::string usage() {
  const std::string runDir = identity::kDefaultRunDir;
  return fmt::format(
      "Usage: {0} [OPTION]...\n"
      "Show the state of the {1} agent running on this host.\n"
      "\n"
      "The agent answers on a local socket, RUN-DIR/status/{1}_HOST-ID,\n"
      "to root and to the user it runs as. The report shows its version, uptime,\n"
      "the Redis server it watches and the last error connecting to it (passwords\n"
      "masked), its last sample, the samples sent to and dropped on the way to the\n"
      "aggregator, missed ticks, the state of each of its tasks and the last error\n"
      "of the service API.\n"
      "\n"
      "Options:\n"
      "      --host-id=N        the host ID of the agent to ask; may be left out\n"
      "                         when exactly one agent socket exists under the run\n"
      "                         directory\n"
      "      --all              ask every agent with a socket under the run\n"
      "                         directory (one per Redis server on the host, as\n"
      "                         qz-redis-metrics@NAME units run them) and show one\n"
      "                         block per agent that answers; with --json, one reply\n"
      "                         per line\n"
      "      --run-dir=DIR      the agent's run directory (default {2})\n"
      "      --json             print the agent's JSON reply as it is\n"
      "      --timeout=SECONDS  how long to wait for the answer (default 3)\n"
      "  -h, --help             display this help and exit\n"
      "      --version          output version information and exit\n"
      "\n"
      "Exit status:\n"
      " 0  the agent answered (with --all: at least one agent answered),\n"
      " 1  no agent answered (no socket, connection refused, permission denied, no\n"
      "    answer in time, or an error reply; the message says which),\n"
      " 2  the command line is wrong.\n",
      kProgram, identity::kName, runDir);
}

// The defaults are what a run without arguments uses; parseArgs overwrites them one option at a
// time.
struct Options {
  // Empty means that no ID was given and Run has to search the run directory. A plain number could
  // not express that, since 0 parses as an ordinary ID.
  std::optional<uint64_t> hostId;
  std::string runDir = identity::kDefaultRunDir;
  bool json = false;
  bool all = false;
  std::chrono::milliseconds timeout{3000};
  bool help = false;
  bool version = false;
};

// The whole text must be one unsigned decimal number that fits 64 bits. from_chars skips no blanks
// and takes no sign here, and the check of end rejects trailing characters, so "42" gives 42 while
// "42x", " 42", "-1" and "" give nullopt. FindHostIds uses the same parser on the tails of socket
// names.
std::optional<uint64_t> parseHostId(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

// Fractions are allowed: "2.5" gives 2500 ms. from_chars also accepts "inf" and "nan", which is
// why isfinite is checked as well as the range.
std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(seconds) || seconds <= 0 || seconds > 3600) {
    return std::nullopt;
  }
  // Rounding up keeps a tiny positive timeout from becoming zero: "0.0004" is 0.4 ms and becomes 1
  // ms, where a plain cast would give 0 and time out at once.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// Goes through the arguments once and stops at the first error. When an option is repeated the
// last value wins, so "--timeout=1 --timeout=5" waits 5000 ms. Conflicts between options are
// checked after the loop, which makes their order on the command line irrelevant.
Result<Options> parseArgs(std::span<const std::string_view> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (arg.starts_with("--")) {
      // Only the first '=' separates, so "--run-dir=/a=b" has the value "/a=b".
      if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    // Serves both spellings, "--timeout=5" and "--timeout 5". The second form advances i through
    // the captured reference so that the loop does not read the value again as an option; call it
    // at most once per option. The next argument is taken whatever it looks like: "--host-id
    // --json" fails with "--json" as an invalid host ID.
    const auto takeValue = [&]() -> Result<std::string_view> {
      if (value) {
        return *value;
      }
      if (i + 1 >= args.size()) {
        return Fail(fmt::format("option {} needs a value", name));
      }
      return args[++i];
    };
    if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--json") {
      if (value) {
        return Fail("option --json takes no value");
      }
      o.json = true;
    } else if (name == "--all") {
      if (value) {
        return Fail("option --all takes no value");
      }
      o.all = true;
    } else if (name == "--host-id") {
      auto v = takeValue();
      if (!v) {
        return Fail(v.error());
      }
      o.hostId = parseHostId(*v);
      if (!o.hostId) {
        return Fail(fmt::format("invalid host ID: {}", *v));
      }
    } else if (name == "--run-dir") {
      auto v = takeValue();
      if (!v) {
        return Fail(v.error());
      }
      // "--run-dir=" does carry a value, an empty one, so takeValue succeeds and the case has to
      // be caught here.
      if (v->empty()) {
        return Fail("the run directory must not be empty");
      }
      o.runDir = std::string(*v);
    } else if (name == "--timeout") {
      auto v = takeValue();
      if (!v) {
        return Fail(v.error());
      }
      auto t = parseTimeout(*v);
      if (!t) {
        return Fail(fmt::format("invalid timeout (seconds, more than 0, at most 3600): {}", *v));
      }
      o.timeout = *t;
    } else {
      return Fail(fmt::format("unknown argument: {}", arg));
    }
  }
  // --all works on the IDs found in the directory and never looks at hostId, so accepting both
  // would silently ignore one of them.
  if (o.all && o.hostId) {
    return Fail("options --all and --host-id exclude each other");
  }
  return o;
}

// Replaces control characters, so that a text from the agent cannot drive the terminal.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for being
    // below 0x20. The cast keeps UTF-8 text whole. The replacement is one for one, so the length
    // stays the same and a newline becomes '?', which keeps a value on its table line.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

// Strings appear without the quotes that dump would add; other values appear as compact JSON, so
// the number 42 gives "42". The result has been through printable in both cases.
std::string textOf(const json& v, std::string_view absent = "-") {
  if (v.is_string()) {
    return printable(v.get<std::string>());
  }
  if (v.is_null()) {
    return std::string(absent);
  }
  return printable(v.dump());
}

// A value that is not an integer, such as null, a string or a fraction, counts as absent. Callers
// choose the word, because "never" suits a task's last success but not the time of an error.
std::string timeOf(const json& v, std::string_view absent = "never") {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return FormatTime(v.get<int64_t>());
  }
  return std::string(absent);
}

// Checking the type first matters because get throws on a string or null. A counter that is absent
// from the reply therefore shows as 0.
int64_t intOf(const json& v) {
  return v.is_number_integer() || v.is_number_unsigned() ? v.get<int64_t>() : 0;
}

// A missing key and a parent that is not an object both give a shared null, so lookups can be
// nested, as in field(field(reply, "a"), "b"), without checks in between. The result is a
// reference into j or to the static null: j must outlive it, so do not pass a temporary and keep
// the reference.
const json& field(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) {
    return kNull;
  }
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// An error of the reply ({"text", "time"}) as "TIME TEXT"; "none" when there was none.
std::string errorText(const json& error) {
  if (!error.is_object()) {
    return "none";
  }
  return fmt::format("{} {}", timeOf(field(error, "time"), "-"), textOf(field(error, "text")));
}

// A byte count for people: "512 B", "1.5 KiB", "2.0 GiB".
std::string bytesText(double bytes) {
  constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // The loop works on the magnitude and the sign is put back at the end: -1536 becomes 1536, is
  // divided once to 1.5, and prints as "-1.5 KiB". Values beyond the last unit stay in TiB instead
  // of running off the table.
  double v = bytes < 0 ? -bytes : bytes;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  const std::string_view sign = bytes < 0 ? "-" : "";
  return unit == 0 ? fmt::format("{}{:.0f} B", sign, v)
                   : fmt::format("{}{:.1f} {}", sign, v, kUnits[unit]);
}

// The lines of the server's state ("server" in the reply, there with the extended metrics
// only): its role and link, each replica's lag, the persistence results, the memory headroom.
std::string serverLines(const json& server) {
  std::string out;
  // The label width is the same as in FormatTable, where this text is inserted, so the values line
  // up in one column.
  const auto line = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("{:<17}{}\n", label, value);
  };
  line("role:", fmt::format("{} (as of {})", textOf(field(server, "role")),
                            timeOf(field(server, "time"), "-")));
  if (const json& link = field(server, "link"); !link.is_null()) {
    line("link:", textOf(link));
  }
  if (const json& replicas = field(server, "replicas"); replicas.is_array()) {
    for (const json& r : replicas) {
      const json& bytes = field(r, "lag_bytes");
      const json& seconds = field(r, "lag_seconds");
      // The two lags are independent: without a byte count the text starts with "-", and the
      // seconds are added only when present, as in "1.5 KiB, 0.3s".
      std::string lag = bytes.is_number() ? bytesText(bytes.get<double>()) : std::string("-");
      if (seconds.is_number()) {
        lag += fmt::format(", {:.1f}s", seconds.get<double>());
      }
      // Comparing with true is false for null, strings and numbers and does not throw, so a
      // replica without the field is shown as not online.
      line("replica:", fmt::format("{} {}, lag {}", textOf(field(r, "name")),
                                   field(r, "online") == true ? "online" : "not online", lag));
    }
  }
  if (const json& p = field(server, "persistence"); p.is_object() && !p.empty()) {
    std::string words;
    // json keeps object keys sorted, so the order of the words does not depend on the order in the
    // reply.
    for (const auto& [name, word] : p.items()) {
      words += fmt::format("{}{} {}", words.empty() ? "" : ", ", printable(name), textOf(word));
    }
    line("persistence:", words);
  }
  const json& memory = field(server, "memory");
  const json& used = field(memory, "used");
  const json& headroom = field(memory, "headroom");
  // With both numbers the line leads with the headroom; with "used" alone it says there is no
  // limit; with neither it is left out. The ratio is a fraction, so 0.42 prints as 42%.
  if (used.is_number() && headroom.is_number()) {
    line("memory:",
         fmt::format(
             "{} headroom ({} used of {}, {:.0f}%)", bytesText(headroom.get<double>()),
             bytesText(used.get<double>()),
             bytesText(field(memory, "max").is_number() ? field(memory, "max").get<double>() : 0),
             field(memory, "ratio").is_number() ? field(memory, "ratio").get<double>() * 100 : 0));
  } else if (used.is_number()) {
    line("memory:", fmt::format("{} used, no limit", bytesText(used.get<double>())));
  }
  return out;
}

// The endpoint in use, or why there is none yet: what the agent waits for.
std::string endpointText(const json& reply) {
  const json& endpoint = field(reply, "redis_endpoint");
  if (!endpoint.is_null()) {
    return textOf(endpoint);
  }
  // textOf would turn a missing reason into "-", so the type is tested first and the plain "not
  // connected" covers that case.
  if (const json& waiting = field(reply, "waiting_for"); waiting.is_string()) {
    return fmt::format("not connected: {}", textOf(waiting));
  }
  return "not connected";
}

// The last connection error, marked as past once a later connection worked.
std::string connectErrorText(const json& error) {
  std::string text = errorText(error);
  // get<bool> throws on any other type, hence the is_boolean test before it.
  if (field(error, "past").is_boolean() && field(error, "past").get<bool>()) {
    text += " (past: a later connection worked)";
  }
  return text;
}

// Words the connect failures that an operator can act on, each with its likely cause; other error
// numbers get the general system text. A refused path that is not a socket at all is sorted out by
// Query before it comes here.
std::string connectError(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return fmt::format(
          "no agent status socket at {} (is the agent running with this run directory and host "
          "ID?)",
          path);
    case ECONNREFUSED:
      return fmt::format(
          "connection refused at {}: no agent is listening there (the socket may be left by an "
          "agent that stopped)",
          path);
    case EACCES:
    case EPERM:
      return fmt::format("permission denied at {} (run as root or as the agent's user)", path);
    default:
      return fd::ErrorText("cannot connect to", path, err);
  }
}

// Waits until fd is ready for `events` or the deadline passes; false on timeout.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up means that a remaining 0.3 ms still polls for 1 ms instead of counting as
    // expired. The time left is computed anew on each pass, so a signal that interrupts poll does
    // not extend the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    // A single poll lasts at most 60000 ms, which also keeps the cast to int in range; a 90 s wait
    // takes two polls. Hang-ups and socket errors make poll return a positive count too, so true
    // only means that the next send or recv has something to tell.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return true;  // the following call reports the error
    }
  }
}

// Asks the agent of hostId and prints its reply; the exit status of one agent's question.
int askOne(const Options& options, uint64_t hostId, std::ostream& out, std::ostream& err) {
  const std::string path = board::SocketPath(options.runDir, identity::kName, hostId);
  auto reply = Query(path, options.timeout);
  if (!reply) {
    err << kProgram << ": " << reply.error().Message() << "\n";
    return 1;
  }
  // With exceptions turned off, malformed text yields a discarded value, which has to be tested
  // before the fields are read.
  json parsed = json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    err << kProgram << ": the agent at " << path << " sent a reply that is not a JSON object\n";
    return 1;
  }
  // This comes before the --json branch, so an error reply gives exit status 1 in both output
  // modes and nothing reaches out.
  if (const json& e = field(parsed, "error"); !e.is_null()) {
    err << kProgram << ": the agent at " << path << " answered with an error: " << textOf(e)
        << "\n";
    return 1;
  }
  if (options.json) {
    // The agent's reply is one line, so --all gives one JSON object per line.
    out << *reply;
    if (!reply->ends_with('\n')) {
      out << "\n";
    }
    return 0;
  }
  out << FormatTable(parsed);
  return 0;
}

// --all: every agent with a socket under the run directory, in the order of their host IDs,
// a blank line between two blocks. One that does not answer is named on err.
int runAll(const Options& options, std::ostream& out, std::ostream& err) {
  const std::vector<uint64_t> ids = FindHostIds(options.runDir);
  if (ids.empty()) {
    // The ID 0 only serves to build a path whose directory part can be cut off for the message.
    const std::string where = board::SocketPath(options.runDir, identity::kName, 0);
    err << kProgram << ": no agent status socket under " << where.substr(0, where.rfind('/'))
        << " (is an agent running? give --run-dir)\n";
    return 1;
  }
  int answered = 0;
  for (const uint64_t id : ids) {
    // The block is buffered because the separating blank line must come before it, yet is wanted
    // only if the agent answers. Errors go straight to err. Each agent gets the full timeout in
    // turn, so four silent agents at the default of 3 s can take 12 s.
    std::ostringstream block;
    if (askOne(options, id, block, err) != 0) {
      continue;
    }
    // In JSON mode a blank line would break the rule of one reply per line.
    if (answered > 0 && !options.json) {
      out << "\n";
    }
    out << block.str();
    ++answered;
  }
  return answered > 0 ? 0 : 1;
}

}  // namespace

// The match is exact, including case. Unknown words pass through unchanged, so FormatTable cleans
// the state with textOf before calling this; a missing state arrives as "-" and stays so.
std::string TaskStateWords(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"OK", "running"},
      {"Started", "waiting: no success yet"},
      {"Warn", "running, with a warning"},
      {"Error", "failed, trying again"},
      {"Unfinished", "failed: a step did not finish in time"},
      {"ExitedOK", "finished"},
      {"ExitedWarn", "finished, with a warning"},
      {"Exited", "stopped after a failure"},
  };
  for (const auto& [word, words] : kWords) {
    if (state == word) {
      return std::string(words);
    }
  }
  return std::string(state);
}

// Hours are the largest unit and are not wrapped into days: 90000 gives "25h00m00s". For 3723 the
// hours are 1, the minutes 62 % 60 = 2 and the seconds 3, so the result is "1h02m03s". Negative
// input counts as 0.
std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  if (h > 0) {
    return fmt::format("{}h{:02}m{:02}s", h, m, s);
  }
  if (m > 0) {
    return fmt::format("{}m{:02}s", m, s);
  }
  return fmt::format("{}s", s);
}

std::string FormatTime(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit into an int; the bare number is shown then. On
  // success tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  if (::gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(unixSeconds);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> Query(const std::string& path, std::chrono::milliseconds timeout) {
  // The deadline is fixed once and shared by connecting, sending and receiving, so an agent that
  // trickles its reply cannot stretch the wait. The steady clock keeps it unaffected by changes to
  // the system time.
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto timedOut = [&] {
    return Fail(fmt::format("the agent did not answer at {} within {:.3g} s", path,
                            static_cast<double>(timeout.count()) / 1000));
  };
  auto addr = localsock::Address(path);
  if (!addr) {
    return Fail(addr.error());
  }
  // A full backlog means the agent is busy with other clients: Dial tries again until the
  // deadline.
  auto dialled = localsock::Dial(*addr, deadline);
  if (!dialled) {
    const auto [op, err] = dialled.error();
    if (op != "connect") {
      return Fail(fd::ErrorText(op, "", err));
    }
    // EAGAIN left over from Dial means the backlog stayed full until the deadline, so it is
    // reported as a timeout.
    if (err == EAGAIN) {
      return timedOut();
    }
    struct stat st {};
    // Linux refuses a connection to an ordinary file with the same error as to a socket nobody
    // listens on. Looking at the file type tells the two apart.
    if (err == ECONNREFUSED && ::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return Fail(fmt::format("{} is not a socket", path));
    }
    return Fail(connectError(err, path));
  }
  const fd::UniqueFd s = std::move(*dialled);
  static constexpr std::string_view kRequest = "status\n";
  size_t sent = 0;
  // A send may take only part of the request, so the loop continues from sent until all of it is
  // out.
  while (sent < kRequest.size()) {
    if (!await(s.Get(), POLLOUT, deadline)) {
      return timedOut();
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    // MSG_DONTWAIT leaves all waiting to await, so that the deadline holds; EAGAIN simply goes
    // back there.
    const ssize_t n = ::send(s.Get(), kRequest.data() + sent, kRequest.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        return Fail(fmt::format(
            "the agent at {} closed the connection without answering (run as root or as the "
            "agent's user)",
            path));
      }
      return Fail(fd::ErrorText("sending to", path, errno));
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // The end of the reply is the peer closing the connection, not a newline, so reading goes on
  // until recv returns 0.
  for (;;) {
    if (!await(s.Get(), POLLIN, deadline)) {
      return timedOut();
    }
    const ssize_t n = ::recv(s.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      // A reset before the first byte means the same as a close without an answer. After some
      // bytes it is a read error, and the partial reply is thrown away.
      if (errno == ECONNRESET && reply.empty()) {
        return Fail(fmt::format(
            "the agent at {} closed the connection without answering (run as root or as the "
            "agent's user)",
            path));
      }
      return Fail(fd::ErrorText("reading from", path, errno));
    }
    if (n == 0) {
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a peer that never stops sending costs at most 4096 bytes more
    // than the limit.
    if (reply.size() > board::kMaxReplyBytes + 1) {
      return Fail(fmt::format("the reply from {} is too long", path));
    }
  }
  if (reply.empty()) {
    return Fail(fmt::format(
        "the agent at {} closed the connection without answering (run as root or as the agent's "
        "user)",
        path));
  }
  return reply;
}

// An unreadable or missing directory gives an empty list, the same as one without sockets, and the
// callers word the message. A listed socket need not have a listener: one left by a stopped agent
// is included, and asking it fails later.
std::vector<uint64_t> FindHostIds(const std::string& runDir) {
  const std::string dir = board::SocketPath(runDir, "", 0);  // RUN-DIR/status/_0
  const std::string statusDir = dir.substr(0, dir.rfind('/'));
  const std::string prefix = std::string(identity::kName) + "_";
  std::vector<uint64_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(statusDir.c_str()), ::closedir);
  if (!d) {
    return ids;
  }
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) {
      continue;
    }
    auto id = parseHostId(name.substr(prefix.size()));
    struct stat st {};
    const std::string full = statusDir + "/" + std::string(name);
    // The name alone is not enough: the tail must parse as an ID and the entry itself must be a
    // socket. lstat does not follow symbolic links, so a link to a socket is not listed.
    if (id && ::lstat(full.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ids.push_back(*id);
    }
  }
  // readdir returns entries in no particular order. Sorting the numbers, not the names, puts 9
  // before 10.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Absent fields do not make it fail: texts fall back to "-", times to "never" or "-", and counters
// to 0. The server and state change lines disappear when their objects are missing.
std::string FormatTable(const json& reply) {
  std::string out;
  // The longest label, "samples dropped:", has 16 characters, so a width of 17 leaves at least one
  // space before the value. A longer label needs a wider column here and in serverLines.
  const auto line = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("{:<17}{}\n", label, value);
  };
  line("agent:",
       fmt::format("{} {} (pid {}, host {})", identity::kName, textOf(field(reply, "version")),
                   textOf(field(reply, "pid")), textOf(field(reply, "host_id"))));
  line("uptime:", FormatUptime(intOf(field(reply, "uptime_seconds"))));
  line("redis endpoint:", endpointText(reply));
  line("connect error:", connectErrorText(field(reply, "last_connect_error")));
  const json& sample = field(reply, "last_sample");
  line("last sample:", sample.is_object()
                           ? fmt::format("{}, {} points", timeOf(field(sample, "time")),
                                         intOf(field(sample, "points")))
                           : std::string("none yet"));
  line("samples sent:", std::to_string(intOf(field(reply, "samples_sent"))));
  line("samples dropped:", std::to_string(intOf(field(reply, "samples_dropped"))));
  line("ticks missed:", std::to_string(intOf(field(reply, "ticks_missed"))));
  line("last API error:", errorText(field(reply, "last_api_error")));
  // Only an agent with the extended metrics reports the server's state changes.
  if (const json& change = field(reply, "last_state_change"); change.is_object()) {
    line("state change:", errorText(change));
  }
  if (const json& server = field(reply, "server"); server.is_object()) {
    out += serverLines(server);
  }
  const json& tasks = field(reply, "tasks");
  out += "\n";
  // The column widths start at the lengths of the headings, 4 for "TASK" and 5 for "STATE", and
  // grow to the longest entry. They are measured on the same converted text that is printed below,
  // so both places must use the same conversions.
  size_t width = 4;
  if (tasks.is_array()) {
    for (const json& t : tasks) {
      width = std::max(width, textOf(field(t, "name")).size());
    }
  }
  size_t stateWidth = 5;
  if (tasks.is_array()) {
    for (const json& t : tasks) {
      stateWidth = std::max(stateWidth, TaskStateWords(textOf(field(t, "state"))).size());
    }
  }
  // Each padded column takes two arguments, the text and then its width. Without a task array only
  // this heading line is printed.
  out += fmt::format("{:<{}}  {:<{}}  {}\n", "TASK", width, "STATE", stateWidth, "LAST SUCCESS");
  if (tasks.is_array()) {
    for (const json& t : tasks) {
      out += fmt::format("{:<{}}  {:<{}}  {}\n", textOf(field(t, "name")), width,
                         TaskStateWords(textOf(field(t, "state"))), stateWidth,
                         timeOf(field(t, "last_ok")));
    }
  }
  return out;
}

int Run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  auto options = parseArgs(args);
  // The whole command line is parsed before any option acts, so "--help --bogus" is a usage error
  // with status 2 and not the help text.
  if (!options) {
    err << kProgram << ": " << options.error().Message() << "\n"
        << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
  }
  if (options->help) {
    out << usage();
    return 0;
  }
  if (options->version) {
    out << kProgram << " " << identity::kVersion << "\n";
    return 0;
  }
  if (options->all) {
    return runAll(*options, out, err);
  }
  uint64_t hostId = 0;
  // A given ID is used without looking into the directory, so a wrong one shows up as a connect
  // error from askOne that names the full path.
  if (options->hostId) {
    hostId = *options->hostId;
  } else {
    const std::vector<uint64_t> ids = FindHostIds(options->runDir);
    const std::string where = board::SocketPath(options->runDir, identity::kName, 0);
    const std::string dir = where.substr(0, where.rfind('/'));
    if (ids.empty()) {
      err << kProgram << ": no agent status socket under " << dir
          << " (is the agent running? give --run-dir or --host-id)\n";
      return 1;
    }
    // Choosing one of several agents silently could show the wrong server, so the IDs are listed,
    // as in "(host IDs 3, 7)", and the user has to decide.
    if (ids.size() > 1) {
      err << kProgram << ": several agents under " << dir << " (host IDs";
      for (size_t i = 0; i < ids.size(); ++i) {
        err << (i == 0 ? " " : ", ") << ids[i];
      }
      err << "); choose one with --host-id, or ask them all with --all\n";
      return 1;
    }
    hostId = ids.front();
  }
  return askOne(*options, hostId, out, err);
}

}  // namespace qz::status_tool
