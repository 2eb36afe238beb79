// Prints the Markdown table of the agent's options that README.md carries or, with --man, the
// OPTIONS section of the agent's manual page; both come from the option registry. With
// --metrics DIR it prints METRICS.md, with --metrics-man DIR the manual page's METRICS
// section, from the collectors' field tables and the servers' replies under DIR
// (tests/qz_redis_metrics/testdata/servers).
#include <iostream>
#include <string_view>

#include "qz_redis_metrics/options_doc.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--man") {
    std::cout << qz::redis_metrics::OptionsMan();
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--metrics") {
    std::cout << qz::redis_metrics::MetricsMarkdown(qz::redis_metrics::ReadServerReplies(argv[2]));
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--metrics-man") {
    std::cout << qz::redis_metrics::MetricsMan(qz::redis_metrics::ReadServerReplies(argv[2]));
    return 0;
  }
  if (argc != 1) {
    std::cerr << "usage: qz-options-doc [--man | --metrics DIR | --metrics-man DIR]\n";
    return 2;
  }
  std::cout << qz::redis_metrics::OptionsMarkdown();
  return 0;
}
