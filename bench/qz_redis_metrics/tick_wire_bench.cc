// One tick of the status collector as it meets the server: borrow a connection from the pool
// (the PING of the borrow test), read INFO, parse it. The same tick over plain TCP, the
// server's Unix socket and TLS, each against a redis-server of its own; and the cost of a new
// connection each way, which a pool pays once per connection, not per tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agents/common/endpoints.h"
#include "qz_redis_metrics/connect.h"
#include "qz_redis_metrics/info_collector.h"
#include "support/redis_server.h"
#include "support/test_certs.h"
#include "support/test_loop.h"

namespace qz::redis_metrics {
namespace {

enum Way { kTcp, kUnix, kTls };

// The servers and the stored credentials that reach each; made once for the whole run.
struct Servers {
  Servers()
      : unix(testing::RedisServer::Listen::kUnixSocket, {}),
        tls(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs()) {}

  common::Endpoint Endpoint(Way way) const {
    switch (way) {
      case kUnix:
        return {{"socket", unix.SocketPath()}};
      case kTls:
        return {{"host", "127.0.0.1"},
                {"port", std::to_string(tls.Port())},
                {"tls", "true"},
                {"tls-ca-file", certs.Path("ca.pem")}};
      case kTcp:
        break;
    }
    return {{"host", "127.0.0.1"}, {"port", std::to_string(tcp.Port())}};
  }

  testing::TestCerts certs;
  testing::RedisServer tcp;
  testing::RedisServer unix;
  testing::RedisServer tls;
};

Servers& servers() {
  static Servers s;
  return s;
}

testing::TestLoop& onLoop() {
  static testing::TestLoop t;
  return t;
}

Lanes lanes() {
  return Lanes{.loop = onLoop().Loop(), .local = onLoop().Local(), .http = onLoop().Http()};
}

void BM_TickOverTheWire(benchmark::State& state) {
  const auto way = static_cast<Way>(state.range(0));
  auto pool = onLoop().Run(getDB(lanes(), servers().Endpoint(way)));
  if (!pool) {
    state.SkipWithError(pool.error().Message().c_str());
    return;
  }
  InfoNames names;
  uint32_t t = 1'700'000'000;
  size_t points = 0;
  for (auto _ : state) {
    auto conn = onLoop().Run((*pool)->Get(onLoop().Loop(), onLoop().Local()));
    auto reply =
        redis::String(onLoop().Run(conn->Do(onLoop().Loop(), "INFO", {"default", "commandstats"})));
    if (!reply) {
      state.SkipWithError(reply.error().Message().c_str());
      return;
    }
    ++t;
    ParsedInfo parsed = ParseInfo(*reply, 42, ts::Ts(t), t, names);
    points = parsed.sample.GetNumMetrics();
    conn->Release();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_TickOverTheWire)->ArgName("tcp0_unix1_tls2")->DenseRange(kTcp, kTls);

void BM_NewConnection(benchmark::State& state) {
  const auto way = static_cast<Way>(state.range(0));
  auto target = TargetOf(servers().Endpoint(way));
  if (!target) {
    state.SkipWithError(target.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto conn = onLoop().Run(redis::Dial(onLoop().Loop(), onLoop().Local(), *target));
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(onLoop().Run((*conn)->Do(onLoop().Loop(), "PING")));
  }
}
BENCHMARK(BM_NewConnection)->ArgName("tcp0_unix1_tls2")->DenseRange(kTcp, kTls);

}  // namespace
}  // namespace qz::redis_metrics
