#pragma once

// A request body source for HTTP tests: hands out a text, at most `piece` bytes per read (so
// that a transport's chunked path is exercised), and counts how often it was closed. The count
// is shared so that a test can read it after the transport has taken the reader away; it is
// atomic because transports may close the body on their own task.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/http/message.h"

namespace qz::testing {

class StringReader final : public http::Reader {
 public:
  StringReader(std::string text, std::shared_ptr<std::atomic<int>> closes,
               std::size_t piece = SIZE_MAX)
      : text_(std::move(text)), closes_(std::move(closes)), piece_(piece) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), text_.size() - off_, piece_});
    std::copy_n(text_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  Result<void> Close() override {
    ++*closes_;
    return {};
  }

 private:
  std::string text_;
  std::size_t off_ = 0;
  std::shared_ptr<std::atomic<int>> closes_;
  std::size_t piece_;
};

}  // namespace qz::testing
