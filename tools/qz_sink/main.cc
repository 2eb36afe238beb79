// qz-sink stands in for the local aggregator agent and the service API, and shows what the
// agent sends: it decodes every metric packet (binary or text) that reaches its UDP address
// or local socket, and answers and records every request that reaches its HTTP address.
//
//   qz-sink --udp 127.0.0.1:8034 --http 127.0.0.1:8080 [--unix /path/agg.sock]
//           [--live] [--record FILE] [--credentials-status N] [--credentials JSON]
//
// Without --live every point is printed; with --live one summary line per sample shows the
// key figures. --record appends every sample and request as JSON lines to FILE. Requests for
// the host's database credentials get --credentials-status (404 by default: none stored), or
// 200 with the JSON object of --credentials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <httplib.h>
#pragma GCC diagnostic pop

#include "core/aggregator/decode.h"
#include "core/fd/io.h"
#include "core/strings/strings.h"

namespace {

// Receives metric packets and API requests on up to three listeners, each on a thread of its own,
// and prints what arrives. Bytes from the UDP and Unix sockets are decoded packet by packet and
// either printed point by point or merged into one line per second, while HTTP requests get a
// canned answer. All output meets in one locked function, which also writes the JSON record. The
// main thread blocks the stop signals before it starts the listeners, waits for one of them, then
// sets the shared stop flag, stops the HTTP server and joins the listeners.
struct Options {
  std::string udp;
  std::string unixPath;
  std::string http;
  std::string record;
  bool live = false;
  int credentialsStatus = 404;
  std::string credentials;
};

// Guards standard output and `recordFile` together. The file is opened in main before any listener
// starts, so opening it needs no lock.
std::mutex outMu;
std::ofstream recordFile;
std::atomic<bool> stopping{false};

// Holding one lock over both writes keeps lines of different threads whole and the records in the
// same order as the printed lines. Each is flushed at once, so the output can be followed while
// the program runs.
void emit(const std::string& line, const nlohmann::json& record) {
  std::lock_guard<std::mutex> lock(outMu);
  std::cout << line << std::endl;
  if (recordFile.is_open()) {
    recordFile << record.dump() << "\n" << std::flush;
  }
}

std::string clockText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The text takes 8 characters and a NUL, so 16 bytes are enough.
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Divides by 1024 until the number is below it: 1536 gives 1.5KB. The bound on `u` keeps the index
// inside `units`, so very large values stay in TB.
std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return fmt::format("{:.1f}{}", bytes, units[u]);
}

// The live view: the datagrams of one second are merged and shown as one line once a
// datagram of a later second arrives.
struct LiveState {
  // `host`, `ts` and `values` belong to the second being collected. `prevCommands` and `prevTs`
  // come from the last flushed second that had a command count and outlive the flush, as the rate
  // needs two readings; -1 means there is none yet.
  uint64_t host = 0;
  uint32_t ts = 0;
  std::map<std::string, double> values;
  double prevCommands = -1;
  uint32_t prevTs = 0;
};

void flushLive(LiveState& state) {
  // Covers the first packet, when nothing has been collected yet, so that no empty line is
  // printed.
  if (state.values.empty()) {
    return;
  }
  auto get = [&](const char* name) -> std::optional<double> {
    auto it = state.values.find(name);
    return it == state.values.end() ? std::nullopt : std::optional<double>(it->second);
  };
  std::string ops = "-";
  if (auto total = get("redis.status.total_commands_processed")) {
    // The rate is the growth of the counter over the seconds between two readings: 1000 at second
    // 10 and 1600 at second 13 give 200. The time must have moved forward, as the timestamps are
    // unsigned and an equal one would divide by zero. A counter that went down, as after a server
    // restart, shows a dash instead of a negative rate.
    if (state.prevCommands >= 0 && state.ts > state.prevTs && *total >= state.prevCommands) {
      ops = fmt::format("{:.0f}", (*total - state.prevCommands) / (state.ts - state.prevTs));
    }
    state.prevCommands = *total;
    state.prevTs = state.ts;
  }
  std::string memory = "-";
  if (auto used = get("redis.status.used_memory")) {
    memory = humanBytes(*used);
  }
  std::string clients = "-";
  if (auto c = get("redis.status.connected_clients")) {
    clients = fmt::format("{:.0f}", *c);
  }
  std::string dropped = "-";
  if (auto d = get("agents.qz_redis_metrics.dropped_ticks")) {
    dropped = fmt::format("{:.0f}", *d);
  }
  // The JSON record keeps all merged values, not just the figures shown on the line. Here each
  // point is a plain number, whereas a record of kind "packet" holds a value and a type per point.
  emit(fmt::format("{}  host {}  points {:3}  ops/s {:>6}  memory {:>9}  clients {:>4}  "
                   "dropped ticks {}",
                   clockText(), state.host, state.values.size(), ops, memory, clients, dropped),
       {{"kind", "second"}, {"host", state.host}, {"ts", state.ts}, {"points", state.values}});
  // Only the values are cleared, so that the next flush can still compute a rate.
  state.values.clear();
}

void showPacket(const qz::aggregator::DecodedPacket& p, bool live, LiveState& state) {
  if (live) {
    // Any change of second or host closes the current line, so the flush must come before the new
    // `ts` and `host` are stored. The last second collected stays unprinted until another packet
    // arrives.
    if (p.Timestamp != state.ts || p.Host != state.host) {
      flushLive(state);
      state.ts = p.Timestamp;
      state.host = p.Host;
    }
    for (const auto& r : p.Records) {
      // A name that occurs again within the same second replaces the earlier value.
      state.values[r.Name] = r.Value;
    }
    return;
  }
  nlohmann::json record = {{"kind", "packet"}, {"host", p.Host}, {"ts", p.Timestamp}};
  std::string text =
      fmt::format("packet host={} ts={} points={}", p.Host, p.Timestamp, p.Records.size());
  for (const auto& r : p.Records) {
    text += fmt::format("\n  {} {} {}", r.Name, r.Value, static_cast<char>(r.Type));
    record["points"][r.Name] = {{"value", r.Value},
                                {"type", std::string(1, static_cast<char>(r.Type))}};
  }
  emit(text, record);
}

// Reads packets back to back out of `bytes`; text lines are shown as they are.
size_t showBytes(std::string_view bytes, bool live, LiveState& state) {
  size_t consumed = 0;
  while (consumed < bytes.size()) {
    std::string_view rest = bytes.substr(consumed);
    size_t used = 0;
    auto packet = qz::aggregator::DecodePacket(rest, &used);
    if (packet) {
      showPacket(*packet, live, state);
      consumed += used;
      continue;
    }
    // The first two bytes are read as a big-endian length: 0x01 0x2C means 300, so with only 200
    // bytes at hand the loop stops and leaves them unconsumed. The casts to uint8_t keep bytes
    // above 0x7F from turning negative.
    if (rest.size() >= 2 && static_cast<size_t>(static_cast<uint8_t>(rest[0]) << 8 |
                                                static_cast<uint8_t>(rest[1])) > rest.size()) {
      break;  // a stream packet not complete yet
    }
    emit(fmt::format("text:\n{}", rest), {{"kind", "text"}, {"lines", std::string(rest)}});
    consumed = bytes.size();
  }
  return consumed;
}

// Splits "host:port" at the last colon; the port must be one to listen on.
bool splitAddress(const std::string& address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::optional<uint16_t> p =
      qz::strings::ParseNonZeroPort(std::string_view(address).substr(colon + 1));
  if (!p) {
    return false;
  }
  *host = address.substr(0, colon);
  *port = *p;
  return true;
}

void serveUdp(const std::string& address, bool live) {
  std::string host;
  int port = 0;
  if (!splitAddress(address, &host, &port)) {
    std::cerr << "qz-sink: bad --udp address " << address << "\n";
    std::exit(2);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "qz-sink: " << qz::fd::ErrorText("cannot listen on udp", address, errno) << "\n";
    std::exit(2);
  }
  LiveState state;
  // Larger than the largest UDP payload, so a datagram is not cut short.
  std::vector<char> buf(65536);
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // The wait ends after 200 ms even when nothing arrives, so that the loop sees `stopping` soon;
    // a blocking recv would keep main waiting in join.
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      showBytes(std::string_view(buf.data(), static_cast<size_t>(n)), live, state);
    }
  }
  ::close(fd);
}

void serveUnix(const std::string& path, bool live) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the structure was zeroed, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::cerr << "qz-sink: " << qz::fd::ErrorText("cannot listen on", path, errno) << "\n";
    std::exit(2);
  }
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      continue;
    }
    // Each connection has its own live state and buffer, so that partial packets from two senders
    // never mix. The descriptor belongs to this thread, which closes it once the peer is done.
    std::thread([c, live] {
      LiveState state;
      std::string pending;
      std::vector<char> buf(65536);
      ssize_t n = 0;
      while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
        pending.append(buf.data(), static_cast<size_t>(n));
        // A read may end in the middle of a packet or hold several. showBytes has finished with
        // its view of `pending` before erase changes the string, and what remains is the start of
        // the next packet.
        pending.erase(0, showBytes(pending, live, state));
      }
      ::close(c);
    }).detach();
  }
  ::close(fd);
  ::unlink(path.c_str());
}

void serveHttp(httplib::Server& server, const std::string& address, int credentialsStatus,
               const std::string& credentials) {
  std::string host;
  int port = 0;
  if (!splitAddress(address, &host, &port)) {
    std::cerr << "qz-sink: bad --http address " << address << "\n";
    std::exit(2);
  }
  // Shared by all routes. The settings are captured by copy, and output goes through emit, since
  // the server may run handlers on several threads at once.
  auto handler = [credentialsStatus, credentials](const httplib::Request& req,
                                                  httplib::Response& res) {
    std::string body = "{}";
    res.status = 200;
    if (req.path.ends_with("/credentials")) {
      // A given credentials object wins over the configured status and is sent with 200. Without
      // one, the status goes out with an empty body. Requests for other paths get 200 and an empty
      // JSON object.
      res.status = credentials.empty() ? credentialsStatus : 200;
      body = credentials.empty() ? "" : credentials;
    }
    res.set_content(body, "application/json");
    std::string shown = req.body;
    // Shortens only the printed line; the JSON record keeps the full body.
    if (shown.size() > 300) {
      shown = shown.substr(0, 300) + "...";
    }
    emit(fmt::format("{}  API {} {} -> {}  {}", clockText(), req.method, req.path, res.status,
                     shown),
         {{"kind", "api"},
          {"method", req.method},
          {"path", req.path},
          {"body", req.body},
          {"status", res.status}});
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  // Blocks until main calls stop on the server, so this thread ends only then.
  if (!server.listen(host, port)) {
    std::cerr << "qz-sink: cannot listen on http " << address << "\n";
    std::exit(2);
  }
}

constexpr const char* kUsage =
    "Usage: qz-sink [--udp HOST:PORT] [--unix PATH] [--http HOST:PORT] [OPTION]...\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

// The --help screen; help2man turns it into the manual page.
int help() {
  std::cout << kUsage << "\n"
            << "Stands in for the local aggregator agent and the service API and shows what\n"
               "qz-redis-metrics sends, until SIGINT or SIGTERM. At least one of --udp, --unix\n"
               "and --http is required.\n"
               "\n"
               "Options:\n"
               "  --udp HOST:PORT           decode the metric packets (binary or text) that\n"
               "                            reach this UDP address\n"
               "  --unix PATH               the same for a Unix stream socket at PATH\n"
               "  --http HOST:PORT          answer and print every request that reaches this\n"
               "                            address (point the agent's --api-uri at\n"
               "                            http://HOST:PORT/api)\n"
               "  --live                    one summary line per sample instead of every point\n"
               "  --record FILE             append every sample and request to FILE as JSON lines\n"
               "  --credentials-status N    HTTP status of the answer to a request for the\n"
               "                            host's database credentials (404 by default)\n"
               "  --credentials JSON        answer such a request with 200 and this JSON object\n"
               "  -h, --help                show this help and exit\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    // Steps `i` onto the value, so the loop does not read it as an option afterwards. The next
    // argument is taken whatever it looks like, and when there is none the program ends with the
    // usage text and status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::exit(usage());
      }
      return args[++i];
    };
    if (args[i] == "--help" || args[i] == "-h") {
      return help();
    }
    if (args[i] == "--udp") {
      o.udp = value();
    } else if (args[i] == "--unix") {
      o.unixPath = value();
    } else if (args[i] == "--http") {
      o.http = value();
    } else if (args[i] == "--record") {
      o.record = value();
    } else if (args[i] == "--live") {
      o.live = true;
    } else if (args[i] == "--credentials") {
      o.credentials = value();
    } else if (args[i] == "--credentials-status") {
      o.credentialsStatus = std::atoi(value().c_str());
    } else {
      return usage();
    }
  }
  if (o.udp.empty() && o.unixPath.empty() && o.http.empty()) {
    return usage();
  }
  if (!o.record.empty()) {
    recordFile.open(o.record, std::ios::app);
  }
  // Without this, writing to a connection the peer has closed could end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the first thread starts, because threads inherit the mask. Were the signals
  // left unblocked in one of them, the default action could end the process instead of waking
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::thread> tasks;
  // Lives in main rather than in the listener's thread, so that it can be stopped from here and
  // outlasts the join.
  httplib::Server server;
  if (!o.udp.empty()) {
    tasks.emplace_back([&] { serveUdp(o.udp, o.live); });
  }
  if (!o.unixPath.empty()) {
    tasks.emplace_back([&] { serveUnix(o.unixPath, o.live); });
  }
  if (!o.http.empty()) {
    tasks.emplace_back([&] { serveHttp(server, o.http, o.credentialsStatus, o.credentials); });
  }
  int sig = 0;
  sigwait(&set, &sig);
  // The flag ends the two polling loops and stop ends the HTTP listener; both must happen before
  // the joins, which would otherwise wait forever.
  stopping = true;
  server.stop();
  for (auto& t : tasks) {
    t.join();
  }
  return 0;
}
