/*
 * Passes the command line and standard streams to Run and exits with its status.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "qz_digest/digest_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qz::digest_tool::Run(args, std::cin, std::cout, std::cerr);
}
