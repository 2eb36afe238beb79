#include "qz_redis_metrics/options_doc.h"

#include "agents/metricagent/settings.h"
#include "qz_redis_metrics/entry.h"

namespace qz::redis_metrics {
namespace {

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

}  // namespace

std::string OptionsMarkdown() {
  SetIdentity();
  RegisterOptions();
  config::Config& c = metricagent::Config();
  std::string out = "| Option | Default | Description |\n|---|---|---|\n";
  c.VisitAll([&](const config::Flag& f) {
    if (c.IsHidden(f.Name())) {
      return;
    }
    const std::string def = f.DefValue().empty() ? "(empty)" : "`" + cell(f.DefValue()) + "`";
    out += "| `-" + std::string(f.Name()) + "` | " + def + " | " + cell(f.Usage()) + " |\n";
  });
  return out;
}

}  // namespace qz::redis_metrics
