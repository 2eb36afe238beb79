#pragma once

// A writer of the capture agent's record encoding for tests: enough of it to build crafted
// streams (descriptions, values, broken messages). The reader is also checked against streams
// written by an independent encoder (testdata/sniffer), so this writer only needs to be
// right where those streams do not reach.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::metricagent::samples::testing {

// Items appends the encoded items one after another.
class Items {
 public:
  Items& Uint(uint64_t v) {
    if (v < 0x80) {
      bytes.push_back(static_cast<char>(v));
      return *this;
    }
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) {
      ++n;
    }
    bytes.push_back(static_cast<char>(-n));
    for (int i = n - 1; i >= 0; --i) {
      bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    return *this;
  }
  Items& Int(int64_t v) {
    const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    return Uint(u);
  }
  Items& Float(double v) { return Uint(std::byteswap(std::bit_cast<uint64_t>(v))); }
  Items& Text(std::string_view s) {
    Uint(s.size());
    bytes.append(s);
    return *this;
  }
  Items& Raw(std::string_view s) {
    bytes.append(s);
    return *this;
  }
  // Field starts field number `n` of a record, after field `*last`.
  Items& Field(int* last, int n) {
    Uint(static_cast<uint64_t>(n - *last));
    *last = n;
    return *this;
  }

  std::string bytes;
};

// Message frames a body: length, type id, body.
inline std::string Message(int64_t typeId, std::string_view body) {
  Items inner;
  inner.Int(typeId).Raw(body);
  Items out;
  out.Uint(inner.bytes.size()).Raw(inner.bytes);
  return out.bytes;
}

using FieldList = std::vector<std::pair<std::string, int64_t>>;

// The description message of a record type.
inline std::string RecordType(int64_t id, std::string_view name, const FieldList& fields) {
  Items b;
  b.Uint(3);  // a record type
  b.Uint(1).Uint(1).Text(name).Uint(1).Int(id).Uint(0);
  b.Uint(1).Uint(fields.size());
  for (const auto& [fieldName, fieldId] : fields) {
    b.Uint(1).Text(fieldName).Uint(1).Int(fieldId).Uint(0);
  }
  b.Uint(0).Uint(0);
  return Message(-id, b.bytes);
}

// The description message of a list type.
inline std::string ListType(int64_t id, std::string_view name, int64_t elem) {
  Items b;
  b.Uint(2);  // a list type
  b.Uint(1).Uint(1).Text(name).Uint(1).Int(id).Uint(0);
  b.Uint(1).Int(elem).Uint(0).Uint(0);
  return Message(-id, b.bytes);
}

// The description message of a dictionary type.
inline std::string DictionaryType(int64_t id, std::string_view name, int64_t key, int64_t elem) {
  Items b;
  b.Uint(4);  // a dictionary type
  b.Uint(1).Uint(1).Text(name).Uint(1).Int(id).Uint(0);
  b.Uint(1).Int(key).Uint(1).Int(elem).Uint(0).Uint(0);
  return Message(-id, b.bytes);
}

inline constexpr int64_t kSampleTypeId = 65;

// The descriptions a capture agent sends before its first sample (ids 65 to 70).
inline std::string SampleTypes() {
  std::string s = RecordType(kSampleTypeId, "QuerySample",
                             {{"Query", 3},
                              {"Database", 6},
                              {"User", 6},
                              {"Origin", 6},
                              {"Host", 3},
                              {"Ts", 3},
                              {"Latency", 4},
                              {"Text", 5},
                              {"Truncated", 1},
                              {"SampleError", 6},
                              {"SampleWarnings", 3},
                              {"Explain", 66},
                              {"Plan", 8},
                              {"Warnings", 68},
                              {"FailedRules", 70},
                              {"ExplainError", 71},
                              {"ConnectionId", 6}});
  s += RecordType(66, "Explain",
                  {{"Id", 2},
                   {"SelectType", 6},
                   {"Table", 6},
                   {"Partitions", 6},
                   {"Type", 6},
                   {"PossibleKeys", 6},
                   {"Key", 6},
                   {"KeyLen", 2},
                   {"Ref", 6},
                   {"Rows", 2},
                   {"Filtered", 4},
                   {"Extra", 6}});
  s += RecordType(67, "QueryWarning", {{"Level", 6}, {"Code", 2}, {"Message", 6}});
  s += ListType(68, "[]QueryWarning", 67);
  s += RecordType(69, "RuleResult", {{"Id", 6}, {"Message", 6}});
  s += ListType(70, "[]*RuleResult", 69);
  s += RecordType(71, "ExplainError", {{"Code", 2}, {"Message", 6}});
  return s;
}

// A sample value message with the most common fields; empty texts are left out as a writer
// leaves out zero values.
inline std::string SampleValue(uint64_t query, std::string_view text, uint32_t ts = 1700000000,
                               std::string_view origin = "10.1.2.3:5555") {
  Items b;
  int last = -1;
  if (query != 0) {
    b.Field(&last, 0).Uint(query);
  }
  b.Field(&last, 1).Text("0");
  b.Field(&last, 2).Text("default");
  b.Field(&last, 3).Text(origin);
  b.Field(&last, 4).Uint(1234);
  b.Field(&last, 5).Uint(ts);
  b.Field(&last, 6).Float(0.000125);
  if (!text.empty()) {
    b.Field(&last, 7).Text(text);
  }
  b.Uint(0);
  return Message(kSampleTypeId, b.bytes);
}

}  // namespace qz::metricagent::samples::testing
