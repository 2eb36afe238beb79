// Throughput and allocations of the query digest over a corpus of realistic statements: short
// point queries, long INSERT ... VALUES statements, deeply nested subqueries and statements with
// long comments. Each call digests a fresh copy of the statement (the digest destroys its
// input); the copy is part of the measured time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "support/alloc_counter.h"

namespace {

using qz::digest::SqlDigestFlags;

// The values serve as indexes into Corpus::statements and as the benchmark's first argument. kAll
// must stay first and kKinds last: the corpus fills kAll by looping from kShort up to kKinds.
enum Kind { kAll, kShort, kInsert, kNested, kComments, kKinds };

// longest is the size in bytes of the biggest statement of any kind, so one buffer of that size
// fits them all.
struct Corpus {
  std::vector<std::string> statements[kKinds];
  std::size_t longest = 0;
};

// The list must not be empty: size() - 1 would wrap around and the index would run past the end.
std::string pick(std::mt19937& rng, std::initializer_list<const char*> options) {
  std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
  return *(options.begin() + d(rng));
}

std::string number(std::mt19937& rng) {
  return std::to_string(std::uniform_int_distribution<int>(0, 1000000)(rng));
}

std::string shortStatement(std::mt19937& rng) {
  const std::string table = pick(rng, {"users", "orders", "accounts", "sessions", "items"});
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      return "SELECT * FROM " + table + " WHERE id = " + number(rng);
    case 1:
      return "SELECT id, name, email, created_at FROM " + table + " WHERE email = 'user" +
             number(rng) + "@example.com' AND deleted_at IS NULL LIMIT 1";
    case 2:
      return "UPDATE " + table + " SET balance = balance - " + number(rng) +
             ", updated_at = NOW() WHERE id = " + number(rng);
    case 3:
      return "DELETE FROM " + table + " WHERE expires_at < '2024-01-0" +
             std::to_string(rng() % 9 + 1) + "'";
    case 4: {
      std::string in;
      for (int i = 0; i < 20; ++i) {
        in += (i > 0 ? ", " : "") + number(rng);
      }
      return "SELECT name FROM " + table + " WHERE id IN (" + in + ") ORDER BY name";
    }
    default:
      return "GET " + table + ":" + number(rng);
  }
}

// A row takes 50 to 70 bytes depending on its numbers, so a statement runs from about 50 KB to 280
// KB and these set Corpus::longest.
std::string insertStatement(std::mt19937& rng) {
  std::string s = "INSERT INTO events (id, user_id, kind, payload, at) VALUES ";
  const int rows = std::uniform_int_distribution<int>(1000, 4000)(rng);
  for (int i = 0; i < rows; ++i) {
    s += (i > 0 ? ", (" : "(") + number(rng) + ", " + number(rng) +
         ", 'click', '{\"x\": " + number(rng) + "}', '2024-05-01 12:00:00')";
  }
  return s;
}

// Each level leaves one parenthesis open, so the innermost SELECT 1 is followed by exactly depth
// closing ones; depth 2 ends in "IN (SELECT 1))".
std::string nestedStatement(std::mt19937& rng) {
  const int depth = std::uniform_int_distribution<int>(10, 40)(rng);
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += "SELECT a" + std::to_string(i) + ", b FROM t" + std::to_string(i) +
         " WHERE c = " + number(rng) + " AND d IN (";
  }
  s += "SELECT 1";
  s += std::string(static_cast<std::size_t>(depth), ')');
  return s;
}

// Puts a long block comment before a short statement and a line comment after it, which runs to
// the end of the input with no newline.
std::string commentStatement(std::mt19937& rng) {
  std::string comment = "/* app=checkout env=prod-2 trace=" + number(rng) + " ";
  const int words = std::uniform_int_distribution<int>(50, 400)(rng);
  for (int i = 0; i < words; ++i) {
    comment += pick(rng, {"retry ", "because ", "the ", "cache ", "missed ", "for ", "key "});
  }
  comment += "*/ ";
  return comment + shortStatement(rng) + " -- done";
}

// Built once, on the first call, and shared by all runs. The fixed seed gives every kind and flag
// combination the same statements.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
      out.statements[kShort].push_back(shortStatement(rng));
    }
    for (int i = 0; i < 30; ++i) {
      out.statements[kInsert].push_back(insertStatement(rng));
    }
    for (int i = 0; i < 300; ++i) {
      out.statements[kNested].push_back(nestedStatement(rng));
    }
    for (int i = 0; i < 300; ++i) {
      out.statements[kComments].push_back(commentStatement(rng));
    }
    // Starting at kShort keeps kAll from being appended to itself while it is iterated. It ends up
    // with 3000 + 30 + 300 + 300 = 3630 statements.
    for (int k = kShort; k < kKinds; ++k) {
      for (const std::string& s : out.statements[k]) {
        out.statements[kAll].push_back(s);
        out.longest = std::max(out.longest, s.size());
      }
    }
    return out;
  }();
  return c;
}

// Arguments: the kind of statements, the flags.
void BM_Digest(benchmark::State& state) {
  const auto& statements = corpus().statements[state.range(0)];
  const auto flags = static_cast<SqlDigestFlags>(state.range(1));
  // Allocated before the allocation count is first read, so neither the buffer nor the corpus
  // shows up in allocs_per_call.
  std::vector<char> buf(corpus().longest);
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
  const auto allocationsBefore = qz::bench::AllocationCount();
  for (auto _ : state) {
    // One iteration digests every statement of the kind, so the reported time is for the whole
    // set; divide by the statements counter for the time per call.
    for (const std::string& s : statements) {
      // Restores the input that the previous digest destroyed; only the statement's own bytes are
      // copied, without a terminating zero.
      std::memcpy(buf.data(), s.data(), s.size());
      auto result = qz::digest::Digest(std::span<char>(buf.data(), s.size()), flags);
      benchmark::DoNotOptimize(result);
      bytes += s.size();
      ++calls;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["allocs_per_call"] =
      static_cast<double>(qz::bench::AllocationCount() - allocationsBefore) / static_cast<double>(calls);
  state.counters["statements"] = static_cast<double>(statements.size());
}

void kindsAndFlags(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "flags"});
  // Five kinds with two flag values each register ten runs.
  for (int kind = kAll; kind < kKinds; ++kind) {
    b->Args({kind, 0});
    b->Args({kind, 1024});
  }
}

BENCHMARK(BM_Digest)->Apply(kindsAndFlags);

}  // namespace
