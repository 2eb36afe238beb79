// Prints the Markdown table of the agent's options that README.md carries.
#include <iostream>

#include "qz_redis_metrics/options_doc.h"

int main() {
  std::cout << qz::redis_metrics::OptionsMarkdown();
  return 0;
}
