#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agents/common/endpoints.h"
#include "qz_redis_metrics/info_collector.h"
#include "qz_redis_metrics/info_extended.h"
#include "qz_redis_metrics/options_doc.h"

namespace qz::redis_metrics {
namespace {

std::string readme() {
  std::ifstream in(QZ_README_PATH);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The README's table of stored credential keys names the keys the agent reads, in order.
TEST(ReadmeCredentialsTest, KeysMatchTheCode) {
  const std::string text = readme();
  const size_t from = text.find("<!-- credential-keys:begin -->");
  const size_t to = text.find("<!-- credential-keys:end -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::vector<std::string> got;
  std::istringstream in(text.substr(from, to - from));
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find("| `");
    if (start != std::string::npos) {
      got.push_back(line.substr(start + 3, line.find('`', start + 3) - start - 3));
    }
  }
  const std::vector<std::string> want(std::begin(common::kCredentialKeys),
                                      std::end(common::kCredentialKeys));
  EXPECT_EQ(got, want);
}

// README.md carries the options table between two markers; it must match the registry.
// Regenerate it with build/release/bin/qz-options-doc.
TEST(ReadmeOptionsTest, TableMatchesTheRegistry) {
  const std::string text = readme();
  const std::string begin = "<!-- options:begin -->\n";
  const std::string end = "<!-- options:end -->";
  const size_t from = text.find(begin);
  const size_t to = text.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), OptionsMarkdown());
}

// The option names of the README table, in order.
std::vector<std::string> markdownOptions(const std::string& table) {
  std::vector<std::string> names;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| `-")) {
      names.push_back(line.substr(4, line.find('`', 4) - 4));
    }
  }
  return names;
}

// The manual page's OPTIONS section carries the same options, in the same order, as the
// README table, each as a tagged paragraph with its description and default.
TEST(ManOptionsTest, SameOptionsAsTheReadmeTable) {
  const std::string man = OptionsMan();
  const std::vector<std::string> want = markdownOptions(OptionsMarkdown());
  ASSERT_GT(want.size(), 20u);
  std::vector<std::string> got;
  std::istringstream in(man);
  std::string line;
  while (std::getline(in, line)) {
    if (line != ".TP") {
      continue;
    }
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_TRUE(line.starts_with(".B \\-")) << line;
    std::string name;
    // Undo the roff escaping of the minus signs in the name.
    for (size_t i = 5; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        name += '-';
        ++i;
      } else {
        name += line[i];
      }
    }
    got.push_back(name);
  }
  EXPECT_EQ(got, want);
}

// What roff would misread is escaped: a backslash, a minus that must not become a hyphen, a
// line that would start with a request. The defaults and descriptions of the real options
// hold such text.
TEST(ManOptionsTest, EscapesWhatRoffWouldMisread) {
  const std::string man = OptionsMan();
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"option name", ".B \\-log\\-dir\n"},
      {"default with minus", "Default: \\(lq/etc/orvasta/qz\\-redis\\-metrics.conf,"},
      {"description with minus", "qz\\-aggregator agent\n"},
      {"empty default", "Default: (empty)\n"},
      {"description with a pipe", "Output type for logging (file|syslog|stderr)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(man.find(c.want), std::string::npos);
  }
  // No line may begin with a character that starts a request but a request of ours, and no
  // unescaped minus may stay in a name line.
  std::istringstream in(man);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with('.')) {
      EXPECT_TRUE(line == ".TP" || line == ".br" || line.starts_with(".B ")) << line;
    }
    EXPECT_FALSE(line.starts_with('\''));
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '-') {
        EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << "bare minus at " << i;
      }
    }
  }
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool updating() { return std::getenv("QZ_UPDATE_METRICS_DOC") != nullptr; }

// METRICS.md is what the field tables and the servers' replies make. Regenerate it with
// build/release/bin/qz-options-doc --metrics tests/qz_redis_metrics/testdata/servers (or run
// this test with QZ_UPDATE_METRICS_DOC=1).
TEST(MetricsReferenceTest, TheFileIsWhatTheTablesMake) {
  const std::string want = MetricsMarkdown(ReadServerReplies(QZ_SERVERS_DIR));
  if (updating()) {
    std::ofstream(QZ_METRICS_DOC) << want;
  }
  EXPECT_EQ(readFile(QZ_METRICS_DOC), want);
}

// The manual page's METRICS section, between its two marker comments, is what the same
// tables make (qz-options-doc --metrics-man).
TEST(MetricsReferenceTest, TheManualPageIsWhatTheTablesMake) {
  const std::string want = MetricsMan(ReadServerReplies(QZ_SERVERS_DIR));
  std::string page = readFile(QZ_MAN_TEMPLATE);
  const std::string begin = ".\\\" metrics:begin\n";
  const std::string end = ".\\\" metrics:end";
  const size_t from = page.find(begin);
  size_t to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  if (updating()) {
    page.replace(from + begin.size(), to - from - begin.size(), want);
    std::ofstream(QZ_MAN_TEMPLATE) << page;
    to = page.find(end);
  }
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()), want);
}

// Every field of every table is in the reference once, with its type code and a unit: the
// collector's own 40 (the last save time under its derived name), the extended fields, the
// state words and CLUSTER INFO's fields.
TEST(MetricsReferenceTest, EveryTableFieldIsListedWithItsTypeAndUnit) {
  const std::vector<ReferenceMetric> metrics = ReferenceMetrics(ReadServerReplies(QZ_SERVERS_DIR));
  std::map<std::string, const ReferenceMetric*> byName;
  for (const ReferenceMetric& m : metrics) {
    EXPECT_TRUE(byName.emplace(m.name, &m).second) << m.name << " twice";
    EXPECT_FALSE(m.unit.empty()) << m.name;
    EXPECT_FALSE(m.servers.empty()) << m.name;
  }
  struct Want {
    std::string name;
    uint8_t type;
    bool extended;
  };
  std::vector<Want> want;
  ASSERT_EQ(KnownFields().size(), 40u);
  for (const auto& [field, type] : KnownFields()) {
    want.push_back(field == "rdb_last_save_time"
                       ? Want{"redis.status.rdb_secs_since_last_save", 'g', false}
                       : Want{"redis.status." + field, type, false});
  }
  for (const auto* table : {&ExtendedFields(), &ClusterFields()}) {
    for (const auto& [field, spec] : *table) {
      want.push_back({"redis.status." + field, spec.type, true});
    }
  }
  for (std::string_view field : StateFields()) {
    want.push_back({"redis.status." + std::string(field), 'g', true});
  }
  want.push_back({"redis.status.com_CMD.tput", 'd', false});
  want.push_back({"redis.status.com_CMD.time_us", 'd', false});
  want.push_back({"redis.status.orvasta_faults", 'c', false});
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const auto it = byName.find(w.name);
    ASSERT_NE(it, byName.end());
    EXPECT_EQ(it->second->type, static_cast<char>(w.type));
    EXPECT_EQ(it->second->extended, w.extended);
  }
  EXPECT_FALSE(byName.contains("redis.status.rdb_last_save_time"));
}

// The servers column names the servers whose replies carry the source, and says when a
// field is written only in some state.
TEST(MetricsReferenceTest, ServersAreThoseWhoseRepliesHaveTheSource) {
  const std::vector<ServerReplies> servers = {
      {.name = "A",
       .info = "# Memory\r\nused_memory:10\r\nmaxmemory:100\r\n# Keyspace\r\n"
               "db0:keys=1,expires=0,avg_ttl=0\r\ncmdstat_get:calls=1,usec=2,failed_calls=0\r\n",
       .latency = "get\ncalls\n1\nhistogram_usec\n1\n1\n",
       .clusterInfo = "cluster_state:ok\r\n"},
      {.name = "B",
       .info = "# Memory\r\nused_memory:10\r\nxmaxmemory:1\r\ndb:keys=1\r\n"
               "cmdstat_get:calls=1,usec=2\r\n",
       .latency = "",
       .clusterInfo = ""},
  };
  std::map<std::string, std::string> got;
  for (const ReferenceMetric& m : ReferenceMetrics(servers)) {
    got[m.name] = m.servers;
  }
  const std::map<std::string, std::string> want = {
      {"redis.status.used_memory", "A, B"},
      {"redis.status.maxmemory", "A"},
      {"redis.status.used_memory_ratio", "A"},
      {"redis.status.dbN.keys", "A"},
      {"redis.status.com_CMD.tput", "A, B"},
      {"redis.status.com_CMD.failed", "A"},
      {"redis.status.com_CMD.p99_us", "A"},
      {"redis.status.cluster_state", "A"},
      {"redis.status.pubsub_channels", "none of these"},
      {"redis.status.master_link_status", "on a replica only (none in these replies)"},
      {"redis.status.slaveN.online", "on a primary with replicas only (none in these replies)"},
      {"redis.status.slaveN.lag_s", "on a primary with replicas only (none in these replies)"},
  };
  for (const auto& [name, shown] : want) {
    EXPECT_EQ(got[name], shown) << name;
  }
}

}  // namespace
}  // namespace qz::redis_metrics
