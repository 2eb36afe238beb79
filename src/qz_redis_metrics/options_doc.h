#pragma once

#include <string>
#include <vector>

namespace qz::redis_metrics {

// OptionsMarkdown renders the options the usage screen shows as a Markdown table (option,
// default, description), in name order, straight from the option registry. The first call of
// it or of OptionsMan registers the options, so it must run in a process that has not
// registered them otherwise.
std::string OptionsMarkdown();

// OptionsMan renders the same options, in the same order and with the same defaults and
// descriptions, as the roff body of a manual page's OPTIONS section: one tagged paragraph per
// option.
std::string OptionsMan();

// What one server answered, as the reference of the metrics reads it to say which servers
// report a metric: its INFO replies (a plain instance's and a cluster node's), its LATENCY
// HISTOGRAM reply (as redis-cli prints it) and its CLUSTER INFO reply.
struct ServerReplies {
  std::string name;  // as the reference shows it: "Redis 7.0"
  std::string info;
  std::string latency;
  std::string clusterInfo;
};

// Reads the replies of the servers the reference names (Redis 7.0, Valkey 8.0, Redis 8.0)
// from dir/redis-7.0, dir/valkey-8.0 and dir/redis-8.0: info.txt, info_cluster.txt,
// latency_histogram.txt and cluster_info.txt. A file that cannot be read counts as empty.
std::vector<ServerReplies> ReadServerReplies(const std::string& dir);

// One metric the agent can send, as the reference lists it.
struct ReferenceMetric {
  std::string name;  // N stands for a number, CMD for a command, KIND for an error kind
  char type = 0;     // the type code
  std::string unit;
  std::string source;     // where the value comes from
  bool extended = false;  // sent only with option "extended-metrics"
  std::string servers;    // the servers whose replies have the source, or when one has it
};

// Every metric the agent can send: the INFO collector's own table and per-command pairs, the
// stall alerting's and the missed-tick monitor's points, then the extended set, with the
// servers of `servers` whose replies carry each one's source.
std::vector<ReferenceMetric> ReferenceMetrics(const std::vector<ServerReplies>& servers);

// The reference of the metrics and of the events the collectors make, as a Markdown
// document (METRICS.md beside the README).
std::string MetricsMarkdown(const std::vector<ServerReplies>& servers);

// The same metrics and events as the roff body of the manual page's METRICS section.
std::string MetricsMan(const std::vector<ServerReplies>& servers);

}  // namespace qz::redis_metrics
