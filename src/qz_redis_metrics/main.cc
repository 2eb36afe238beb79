// Entry of the qz-redis-metrics agent.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kName = "qz-redis-metrics";
constexpr const char* kVersion = "1.7.199";
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("%s version %s\n", kName, kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "%s: the collection loop is not built yet; try --version\n", kName);
  return 2;
}
