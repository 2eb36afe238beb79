/*
 * Renders the reference text for the agent's options and metrics, as Markdown tables and as roff
 * for a manual page. The option half registers the options once, then walks the registry and
 * leaves out the hidden ones. The metric half loads saved server replies, builds a yes/no probe
 * for a metric's source and runs it over those replies to fill the servers column. MetricsMarkdown
 * and MetricsMan both draw on ReferenceMetrics and on one fixed event table, so the two forms list
 * the same rows in the same order. Rows hold raw text; escaping happens at rendering, through cell
 * for Markdown and roff for the manual.
 */
#include "qz_redis_metrics/options_doc.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "agents/metricagent/settings.h"
#include "qz_redis_metrics/entry.h"
#include "qz_redis_metrics/info_collector.h"
#include "qz_redis_metrics/info_extended.h"

namespace qz::redis_metrics {
namespace {

// Escapes text for one cell of a Markdown table: an unescaped bar would end the cell and shift the
// columns after it, so "a|b" becomes "a\|b". Other characters pass unchanged.
std::string cell(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '|') {
      out += "\\|";
    } else {
      out += ch;
    }
  }
  return out;
}

// Escapes text for roff: a backslash is the escape character and a "-" would be a hyphen, not
// the minus of an option; a line that starts with "." or "'" would be a request.
std::string roff(std::string_view text) {
  std::string out;
  // Starts true because the text may itself open an output line, as an option's description does.
  // Where it lands mid-line instead, the extra "\&" prints nothing.
  bool lineStart = true;
  for (char ch : text) {
    if (lineStart && (ch == '.' || ch == '\'')) {
      // "\&" has no width but moves the dot or quote off the line start, so roff prints it instead
      // of reading a request: ".x" becomes "\&.x". The character itself is still added below.
      out += "\\&";
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
    // Judged by the input character, not by what was appended, so an escape sequence never counts
    // as a line start.
    lineStart = ch == '\n';
  }
  return out;
}

// Registers the options on the first call only: registering one twice is a fault of the
// option set.
void registerOnce() {
  // The initialiser of a function-local static runs once, even when first calls race, so
  // OptionsMan and OptionsMarkdown may be called in either order and repeatedly. The value itself
  // carries nothing.
  static const bool registered = [] {
    SetIdentity();
    RegisterOptions();
    return true;
  }();
  (void)registered;
}

// Visits the options the usage screen shows, in name order.
template <typename F>
void visitShown(F&& visit) {
  // Has to come before the walk: without it the registry would lack the agent's options on a first
  // call.
  registerOnce();
  config::Config& c = metricagent::Config();
  c.VisitAll([&](const config::Flag& f) {
    if (!c.IsHidden(f.Name())) {
      visit(f);
    }
  });
}

}  // namespace

std::string OptionsMan() {
  std::string out;
  visitShown([&](const config::Flag& f) {
    // After ".TP" the next line is the tag and what follows is the indented body. The description
    // starts on a line of its own, which is where the line-start guard in roff matters; ".br" then
    // puts the default on a new line.
    out += ".TP\n.B \\-" + roff(f.Name()) + "\n" + roff(f.Usage()) + "\n.br\nDefault: ";
    // An empty default is spelled out, since a pair of quotes around nothing is easy to misread. A
    // default of 10 comes out as \(lq10\(rq, roff's curly quotes. The quotes are added after
    // escaping, or their backslashes would be escaped too.
    out += f.DefValue().empty() ? std::string("(empty)") : "\\(lq" + roff(f.DefValue()) + "\\(rq";
    out += "\n";
  });
  return out;
}

std::string OptionsMarkdown() {
  std::string out = "| Option | Default | Description |\n|---|---|---|\n";
  visitShown([&](const config::Flag& f) {
    // "(empty)" stays outside the code span, so it cannot be taken for a literal default value.
    const std::string def = f.DefValue().empty() ? "(empty)" : "`" + cell(f.DefValue()) + "`";
    out += "| `-" + std::string(f.Name()) + "` | " + def + " | " + cell(f.Usage()) + " |\n";
  });
  return out;
}

namespace {

// The unit of each field of the collector's own table. A test holds it to the same fields.
const std::map<std::string_view, std::string_view>& knownFieldUnits() {
  // Keys and values view string literals, which live as long as the program, so the views handed
  // out stay valid. Keys are bare INFO names without the "redis.status." prefix. A field missing
  // here still gets its row in ReferenceMetrics, with an empty unit.
  static const std::map<std::string_view, std::string_view> units = {
      {"uptime_in_seconds", "seconds"},
      {"connected_clients", "clients"},
      {"client_longest_output_list", "replies"},
      {"client_biggest_input_buf", "bytes"},
      {"blocked_clients", "clients"},
      {"used_memory", "bytes"},
      {"used_memory_rss", "bytes"},
      {"used_memory_peak", "bytes"},
      {"used_memory_lua", "bytes"},
      {"mem_fragmentation_ratio", "ratio"},
      {"loading", "flag"},
      {"rdb_changes_since_last_save", "changes"},
      {"rdb_bgsave_in_progress", "flag"},
      {"rdb_last_save_time", "seconds"},
      {"aof_enabled", "flag"},
      {"aof_rewrite_in_progress", "flag"},
      {"aof_rewrite_scheduled", "flag"},
      {"aof_pending_rewrite", "flag"},
      {"aof_pending_bio_fsync", "jobs"},
      {"aof_delayed_fsync", "fsyncs"},
      {"loading_start_time", "seconds since the epoch"},
      {"loading_loaded_perc", "percent"},
      {"total_connections_received", "connections"},
      {"total_commands_processed", "commands"},
      {"instantaneous_ops_per_sec", "commands/s"},
      {"rejected_connections", "connections"},
      {"expired_keys", "keys"},
      {"evicted_keys", "keys"},
      {"keyspace_hits", "lookups"},
      {"keyspace_misses", "lookups"},
      {"pubsub_channels", "channels"},
      {"pubsub_patterns", "patterns"},
      {"latest_fork_usec", "microseconds"},
      {"connected_slaves", "replicas"},
      {"repl_backlog_active", "flag"},
      {"used_cpu_sys", "seconds"},
      {"used_cpu_user", "seconds"},
      {"used_cpu_sys_children", "seconds"},
      {"used_cpu_user_children", "seconds"},
      {"cluster_enabled", "flag"},
  };
  return units;
}

// The INFO fields a server writes only in some state: a server whose reply lacks one may
// still have it.
const std::map<std::string_view, std::string_view>& stateOnlyFields() {
  // Keyed by bare field name, because both the collector's own fields and the extended metrics are
  // looked up here. The text must read well before the word "only", which serversOf appends:
  // "while loading" gives "while loading only".
  static const std::map<std::string_view, std::string_view> fields = {
      {"master_link_status", "on a replica"},
      {"master_last_io_seconds_ago", "on a replica"},
      {"master_sync_in_progress", "on a replica"},
      {"slave_repl_offset", "on a replica"},
      {"master_link_down_since_seconds", "on a replica whose link is down"},
      {"aof_delayed_fsync", "with AOF on"},
      {"aof_pending_bio_fsync", "with AOF on"},
      {"loading_start_time", "while loading"},
      {"loading_loaded_perc", "while loading"},
  };
  return fields;
}

// Put in front of the collector's field names and cut off again from extended names. An extended
// name must be at least this long, or substr in extendedProbe throws.
constexpr std::string_view kStatusPrefix = "redis.status.";

// Whether an INFO reply has a line for key.
bool hasKey(std::string_view reply, std::string_view key) {
  // The colon ends the match at the full name, so "used_memory" does not match the line
  // "used_memory_rss:".
  const std::string line = std::string(key) + ":";
  for (size_t at = reply.find(line); at != std::string_view::npos; at = reply.find(line, at + 1)) {
    // The match must open a line: "loading:" also occurs inside "async_loading:", where the
    // preceding character is "_", and the search then goes on one character further.
    if (at == 0 || reply[at - 1] == '\n') {
      return true;
    }
  }
  return false;
}

// Whether an INFO reply has a line for prefix followed by a number ("db0:", "slave1:").
bool hasNumbered(std::string_view reply, std::string_view prefix) {
  for (size_t at = reply.find(prefix); at != std::string_view::npos;
       at = reply.find(prefix, at + 1)) {
    size_t i = at + prefix.size();
    const size_t digits = i;
    while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') {
      ++i;
    }
    // Needs a line start, at least one digit and a colon right after the digits. For "db0:" at
    // offset 0, digits is 2 and i stops at 3, on the colon, so it matches; "slave_repl_offset:"
    // has no digit after "slave" and fails. The size test comes before the read of reply[i], for a
    // reply that ends in digits.
    if ((at == 0 || reply[at - 1] == '\n') && i > digits && i < reply.size() && reply[i] == ':') {
      return true;
    }
  }
  return false;
}

// Whether some command's statistics line contains part. The search is held to that line, so the
// same text elsewhere in the reply does not count.
bool hasCmdstatPart(std::string_view reply, std::string_view part) {
  for (size_t at = reply.find("cmdstat_"); at != std::string_view::npos;
       at = reply.find("cmdstat_", at + 1)) {
    const size_t end = reply.find('\n', at);
    // On a last line without a newline, end is npos; the length is then larger than what remains
    // and substr cuts it to the end of the reply.
    if (reply.substr(at, end - at).find(part) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

using Probe = std::function<bool(const ServerReplies&)>;

bool inInfo(const ServerReplies& s, std::string_view key) { return hasKey(s.info, key); }

// The servers column: the servers whose replies pass probe, and when the source is written
// only in some state, that state.
std::string serversOf(const std::vector<ServerReplies>& servers, const Probe& probe,
                      std::string_view onlyWhen) {
  std::string out;
  for (const ServerReplies& s : servers) {
    if (probe(s)) {
      // Names keep the order of the servers vector, with the separator put before every name but
      // the first: "Redis 7.0, Valkey 8.0".
      out += (out.empty() ? "" : ", ") + s.name;
    }
  }
  if (onlyWhen.empty()) {
    return out.empty() ? "none of these" : out;
  }
  // With a state given, an empty result does not mean the server lacks the field, so the text says
  // so: "while loading only (none in these replies)". With a match it reads like "Redis 7.0 (with
  // AOF on only)".
  return out.empty() ? fmt::format("{} only (none in these replies)", onlyWhen)
                     : fmt::format("{} ({} only)", out, onlyWhen);
}

// How the reference tells which servers have an extended metric, from its name and source.
Probe extendedProbe(const ExtendedMetric& m, std::string* onlyWhen) {
  // The source text picks the probe first, then the name, so the order of the tests below matters
  // and the wording of an extended metric's source is part of the contract. The returned lambdas
  // own copies of the strings they need and do not refer to m. onlyWhen is written just for
  // state-bound metrics, so the caller must pass it in empty.
  const std::string key = m.name.substr(kStatusPrefix.size());
  const std::string_view source = m.source;
  if (source.starts_with("INFO field")) {
    if (auto it = stateOnlyFields().find(key); it != stateOnlyFields().end()) {
      *onlyWhen = it->second;
    }
    return [key](const ServerReplies& s) { return inInfo(s, key); };
  }
  if (source.starts_with("CLUSTER INFO")) {
    return [key](const ServerReplies& s) { return hasKey(s.clusterInfo, key); };
  }
  if (source.starts_with("LATENCY HISTOGRAM")) {
    // The reply is searched as a whole, so one histogram for any command is enough.
    return [](const ServerReplies& s) {
      return s.latency.find("histogram_usec") != std::string::npos;
    };
  }
  // The N in the name is a literal placeholder; the reply has a real number there, such as "db0:",
  // so a lookup by name would not find it.
  if (key.starts_with("dbN.")) {
    return [](const ServerReplies& s) { return hasNumbered(s.info, "db"); };
  }
  if (key.starts_with("slaveN.")) {
    *onlyWhen = "on a primary with replicas";
    return [](const ServerReplies& s) { return hasNumbered(s.info, "slave"); };
  }
  // A source of the form "x / y" is a quotient of two INFO fields; it is split into "x" and "y",
  // skipping the three characters of the separator. Both must be present, as the quotient needs
  // both, and each half must be an exact field name for hasKey to find it.
  if (const size_t slash = source.find(" / "); slash != std::string_view::npos) {
    const std::string a(source.substr(0, slash));
    const std::string b(source.substr(slash + 3));
    return [a, b](const ServerReplies& s) { return inInfo(s, a) && inInfo(s, b); };
  }
  if (key.starts_with("errorstat_")) {
    // Looks for the section's header rather than an entry, so a server that has the section but
    // has counted no error yet still passes.
    return [](const ServerReplies& s) { return s.info.find("# Errorstats") != std::string::npos; };
  }
  if (source.find("failed_calls") != std::string_view::npos) {
    return [](const ServerReplies& s) { return hasCmdstatPart(s.info, "failed_calls="); };
  }
  if (source.find("rejected_calls") != std::string_view::npos) {
    return [](const ServerReplies& s) { return hasCmdstatPart(s.info, "rejected_calls="); };
  }
  // A source that fits no case above passes for no server, and its row reads "none of these". A
  // new kind of source needs its own case here.
  return [](const ServerReplies&) { return false; };
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // The empty braces are the end-of-stream iterator. A stream that failed to open compares equal
  // to it at once, which gives an empty string and no exception.
  return {std::istreambuf_iterator<char>(in), {}};
}

// One event the collectors make: its type, level and message form.
struct ReferenceEvent {
  std::string_view type;
  std::string_view metric;
  std::string_view level;
  std::string_view message;
  bool extended;
  std::string_view note = {};  // what a word of the metric's name stands for
};

const std::vector<ReferenceEvent>& referenceEvents() {
  // These rows are written by hand, not derived from the collectors, so a changed event has to be
  // changed here too. Words in capitals are placeholders for values, and the order here is the
  // order in both documents.
  static const std::vector<ReferenceEvent> events = {
      {"Database Server Restart", "redis.status.uptime_in_seconds", "warn", "uptime BEFORE -> NOW",
       false},
      {"Database Role Change", "redis.status.role", "warn", "role FROM -> TO", true},
      {"Database Replication Link", "redis.status.master_link_status", "info when up, else warn",
       "master_link_status FROM -> TO", true},
      {"Database Replica Change", "redis.status.connected_slaves", "info",
       "connected_slaves FROM -> TO", true},
      {"Database Persistence Failure", "redis.status.FIELD", "info when ok, else warn",
       "FIELD FROM -> TO", true,
       "FIELD: rdb_last_bgsave_status, aof_last_bgrewrite_status or aof_last_write_status"},
      {"Database Memory Near Limit", "redis.status.used_memory_ratio",
       "warn at 0.90 and over, info below 0.85 again", "used_memory_ratio FROM -> TO", true,
       "FROM and TO: the ratio with two decimals"},
      {"Database Connections Rejected", "redis.status.rejected_connections", "warn",
       "rejected_connections BEFORE -> NOW", true},
  };
  return events;
}

std::string mdCell(std::string_view text) { return cell(text); }

}  // namespace

std::vector<ServerReplies> ReadServerReplies(const std::string& dir) {
  // Directory name, then the name shown. The order here becomes the order of names in the servers
  // column.
  const std::pair<std::string_view, std::string_view> servers[] = {
      {"redis-7.0", "Redis 7.0"}, {"valkey-8.0", "Valkey 8.0"}, {"redis-8.0", "Redis 8.0"}};
  std::vector<ServerReplies> out;
  for (const auto& [sub, name] : servers) {
    const std::string base = dir + "/" + std::string(sub) + "/";
    // The two INFO replies are joined, so a field counts when either the plain instance or the
    // cluster node reports it. The first file should end in a newline, or the second one's first
    // line would not be seen as a line start.
    out.push_back({.name = std::string(name),
                   .info = readFile(base + "info.txt") + readFile(base + "info_cluster.txt"),
                   .latency = readFile(base + "latency_histogram.txt"),
                   .clusterInfo = readFile(base + "cluster_info.txt")});
  }
  return out;
}

std::vector<ReferenceMetric> ReferenceMetrics(const std::vector<ServerReplies>& servers) {
  std::vector<ReferenceMetric> out;
  const std::string prefix(kStatusPrefix);
  // Turns the numeric code into a char, so that formatting prints the letter, such as "g", and not
  // its number.
  const auto typeOf = [](uint8_t t) { return static_cast<char>(t); };
  for (const auto& [field, type] : KnownFields()) {
    const auto unit = knownFieldUnits().find(field);
    const std::string_view unitText = unit != knownFieldUnits().end() ? unit->second : "";
    std::string onlyWhen;
    if (auto it = stateOnlyFields().find(field); it != stateOnlyFields().end()) {
      onlyWhen = it->second;
    }
    const Probe probe = [key = field](const ServerReplies& s) { return inInfo(s, key); };
    // The metric sent has another name than the field and a derived value: with the clock at 1000
    // and a last save at 940 it is 60. The probe still looks for the raw field, and the continue
    // keeps a second row under the raw name from being added.
    if (field == "rdb_last_save_time") {
      out.push_back({prefix + "rdb_secs_since_last_save", 'g', "seconds",
                     "the agent's clock minus INFO rdb_last_save_time", false,
                     serversOf(servers, probe, onlyWhen)});
      continue;
    }
    out.push_back({prefix + field, typeOf(type), std::string(unitText), "INFO field", false,
                   serversOf(servers, probe, onlyWhen)});
  }
  // One row stands for the commands together, so a server passes as soon as one command has a
  // statistics line.
  const Probe anyCmdstat = [](const ServerReplies& s) { return hasCmdstatPart(s.info, "calls="); };
  out.push_back({"redis.status.com_CMD.tput", 'd', "calls", "INFO cmdstat_CMD calls", false,
                 serversOf(servers, anyCmdstat, "")});
  out.push_back({"redis.status.com_CMD.time_us", 'd', "microseconds", "INFO cmdstat_CMD usec",
                 false, serversOf(servers, anyCmdstat, "")});
  // This and the two rows after it come from the agent itself, not from a server's reply, so no
  // probe runs and the servers column is a fixed "any".
  out.push_back({"redis.status.orvasta_faults", 'c', "faults",
                 "the stall alerting: faults that ended during the tick", false, "any"});
  out.push_back({"agents.qz_redis_metrics.dropped_ticks", 'c', "ticks",
                 "the agent's ticker: ticks lost so far by all its tasks", false, "any"});
  out.push_back({"agents.qz_redis_metrics.TASK.dropped_ticks", 'g', "ticks",
                 "the agent's ticker: ticks lost so far by one task (sent when it changes)", false,
                 "any"});
  for (const ExtendedMetric& m : ExtendedMetrics()) {
    std::string onlyWhen;
    // Must run before serversOf, which reads the onlyWhen this call may fill in.
    const Probe probe = extendedProbe(m, &onlyWhen);
    out.push_back({m.name, typeOf(m.type), std::string(m.unit), std::string(m.source), true,
                   serversOf(servers, probe, onlyWhen)});
  }
  return out;
}

std::string MetricsMarkdown(const std::vector<ServerReplies>& servers) {
  std::string out =
      "# Metrics\n"
      "\n"
      "Every metric qz-redis-metrics can send to the aggregator, and the events its collectors\n"
      "report. The metrics marked \"extended\" come only with the hidden option\n"
      "`extended-metrics` (off by default; the package's configuration file turns it on); a\n"
      "field the server does not report gives no metric. This file is generated from the\n"
      "code's field tables (`build/release/bin/qz-options-doc --metrics DIR`, DIR holding the\n"
      "servers' replies); a test keeps it in step.\n"
      "\n"
      "Type codes: \"g\" a level, sent as it is read; \"d\" an ever-growing total, turned into a\n"
      "rate per second downstream; \"c\" a count within one sample. In names, N is a database's\n"
      "or a replica's number, CMD a command, KIND an error kind in lower case and TASK one of\n"
      "the agent's tasks. The servers are those whose INFO, LATENCY HISTOGRAM and CLUSTER INFO\n"
      "replies (of a plain instance and of a cluster node, kept with the tests) have the\n"
      "metric's source; a field a server writes only in some state says so.\n"
      "\n"
      "| Metric | Type | Unit | Source | Set | Servers |\n"
      "|---|---|---|---|---|---|\n";
  for (const ReferenceMetric& m : ReferenceMetrics(servers)) {
    // The values must follow the column order of the header above. The name goes in unescaped,
    // inside a code span; the free text goes through mdCell.
    out += fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", m.name, m.type, mdCell(m.unit),
                       mdCell(m.source), m.extended ? "extended" : "base", mdCell(m.servers));
  }
  out +=
      "\n"
      "## Events\n"
      "\n"
      "The INFO collector's events (the stall alerting's fault events are not listed here). A\n"
      "state change is reported once the new state has been read 3 times in a row, at most once\n"
      "a minute per metric.\n"
      "\n"
      "| Type | Metric | Level | Message | Set |\n"
      "|---|---|---|---|---|\n";
  for (const ReferenceEvent& e : referenceEvents()) {
    // The note, when there is one, follows the metric in the same cell but outside its code span.
    out += fmt::format("| {} | `{}`{} | {} | `{}` | {} |\n", e.type, e.metric,
                       e.note.empty() ? "" : " (" + mdCell(e.note) + ")", e.level,
                       mdCell(e.message), e.extended ? "extended" : "base");
  }
  return out;
}

std::string MetricsMan(const std::vector<ServerReplies>& servers) {
  // This literal is already roff, with its hyphens and font changes escaped by hand, so it must
  // not pass through roff(), which would print the "\fB" as text.
  std::string out =
      ".PP\nType codes: g a level; d an ever\\-growing total, turned into a rate downstream; c a "
      "count within one sample. N is a number, CMD a command, KIND an error kind, TASK a task. "
      "Extended metrics come only with \\fB\\-extended\\-metrics\\fR.\n";
  for (const ReferenceMetric& m : ReferenceMetrics(servers)) {
    out += ".TP\n.B " + roff(m.name) + "\n";
    // The sentence is put together raw and escaped once as a whole. The row for command calls,
    // found on one server, reads "d, calls; INFO cmdstat_CMD calls. Servers: Redis 7.0."
    out += roff(fmt::format("{}, {}; {}{}. Servers: {}.", m.type, m.unit, m.source,
                            m.extended ? "; extended" : "", m.servers)) +
           "\n";
  }
  out += ".PP\nEvents (type, level: message):\n";
  for (const ReferenceEvent& e : referenceEvents()) {
    out += ".TP\n.B " + roff(e.type) + "\n";
    // The message's arrow is escaped as well: "uptime BEFORE -> NOW" is written with "\->", so
    // that roff prints a minus and not a hyphen.
    out += roff(fmt::format("{}: {}; metric {}{}{}", e.level, e.message, e.metric,
                            e.note.empty() ? "" : " (" + std::string(e.note) + ")",
                            e.extended ? "; extended" : "")) +
           "\n";
  }
  return out;
}

}  // namespace qz::redis_metrics
