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

// Escapes text for roff: a backslash is the escape character and a "-" would be a hyphen, not
// the minus of an option; a line that starts with "." or "'" would be a request.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char ch : text) {
    if (lineStart && (ch == '.' || ch == '\'')) {
      out += "\\&";
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
  }
  return out;
}

// Registers the options on the first call only: registering one twice is a fault of the
// option set.
void registerOnce() {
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
    out += ".TP\n.B \\-" + roff(f.Name()) + "\n" + roff(f.Usage()) + "\n.br\nDefault: ";
    out += f.DefValue().empty() ? std::string("(empty)") : "\\(lq" + roff(f.DefValue()) + "\\(rq";
    out += "\n";
  });
  return out;
}

std::string OptionsMarkdown() {
  std::string out = "| Option | Default | Description |\n|---|---|---|\n";
  visitShown([&](const config::Flag& f) {
    const std::string def = f.DefValue().empty() ? "(empty)" : "`" + cell(f.DefValue()) + "`";
    out += "| `-" + std::string(f.Name()) + "` | " + def + " | " + cell(f.Usage()) + " |\n";
  });
  return out;
}

}  // namespace qz::redis_metrics
