/*
 * Hands the arguments after the program name to Run and returns its status.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "qz_status/status_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qz::status_tool::Run(args, std::cout, std::cerr);
}
