/*
 * Captures the call stack as text with backtrace and backtrace_symbols, one tab-indented line per
 * frame. The Panic constructor calls CurrentStack once and stores the result; describeFrame puts
 * the demangled name into a frame's line, falling back to the raw line.
 */
#include "core/panic/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qz {
namespace {

constexpr int kMaxFrames = 64;

// Turns one line of backtrace_symbols ("binary(mangled+0x1f) [0xaddr]") into a readable
// frame with the function name demangled where that is possible.
std::string describeFrame(std::string_view symbol) {
  const size_t open = symbol.find('(');
  // Searching from the parenthesis keeps a '+' in the binary's path from being taken for the
  // offset. In "app(_ZN2qz3fooEv+0x1f)" open is 3 and plus is 16, so the frame reads
  // "app(qz::foo()+0x1f)".
  const size_t plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  const std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) {
    return std::string(symbol);
  }
  std::string out(symbol.substr(0, open + 1));
  out += demangled.get();
  out += symbol.substr(plus);
  return out;
}

}  // namespace

std::string CurrentStack(int skip) {
  std::array<void*, kMaxFrames> frames{};
  const int n = backtrace(frames.data(), kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), n),
                                                       &std::free);
  std::string out;
  if (!symbols) {
    return out;
  }
  // Frame 0 is CurrentStack itself; Panic passes 1 to drop its constructor too.
  for (int i = 1 + skip; i < n; ++i) {
    out += "\t";
    out += describeFrame(symbols.get()[i]);
    out += "\n";
  }
  return out;
}

Panic::Panic(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(1)) {}

}  // namespace qz
