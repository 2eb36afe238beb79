#pragma once

// The JSON forms of the API records: one WriteJson and one ReadJson per record (and for the
// lists, dictionaries and optional values they are made of), both driven by the record's
// field table. The keys, their order and the keys left out when empty are those of the
// service's API.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/records/agents.h"
#include "api_client/records/event.h"
#include "api_client/records/hosts.h"
#include "api_client/records/internal/json.h"
#include "api_client/records/metrics.h"
#include "api_client/records/queries.h"

namespace qz::api_client::internal {

void WriteJson(JsonWriter& w, const Event& v);
void WriteJson(JsonWriter& w, const AgentTaskStatus& v);
void WriteJson(JsonWriter& w, const AgentStatus& v);
void WriteJson(JsonWriter& w, const Agent& v);
void WriteJson(JsonWriter& w, const Command& v);
void WriteJson(JsonWriter& w, const ConfigElem& v);
void WriteJson(JsonWriter& w, const ConfigData& v);
void WriteJson(JsonWriter& w, const Host& v);
void WriteJson(JsonWriter& w, const MetricPoint& v);
void WriteJson(JsonWriter& w, const MetricSeries& v);
void WriteJson(JsonWriter& w, const HostMetrics& v);
void WriteJson(JsonWriter& w, const Query& v);
void WriteJson(JsonWriter& w, const Explain& v);
void WriteJson(JsonWriter& w, const ExplainError& v);
void WriteJson(JsonWriter& w, const QueryWarning& v);
void WriteJson(JsonWriter& w, const RuleResult& v);
void WriteJson(JsonWriter& w, const QuerySample& v);
void WriteJson(JsonWriter& w, const std::string& v);
void WriteJson(JsonWriter& w, const Json& v);

template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) {
    WriteJson(w, item);
  }
  w.EndArray();
}

template <class T>
void WriteJson(JsonWriter& w, const std::map<std::string, T>& dict) {
  w.BeginObject();
  for (const auto& [key, value] : dict) {
    w.Key(key);
    WriteJson(w, value);
  }
  w.EndObject();
}

// An absent value is null.
template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    WriteJson(w, *value);
  } else {
    w.Null();
  }
}

// MarshalJson is the compact JSON text of a value, or its encoding error.
template <class T>
Result<std::string> MarshalJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return std::move(w).Finish();
}

// Each reader fills what it can of `out`; see json.h for the rules.
void ReadJson(const Json& v, AgentTaskStatus& out);
void ReadJson(const Json& v, AgentStatus& out);
void ReadJson(const Json& v, Agent& out);
void ReadJson(const Json& v, Command& out);
void ReadJson(const Json& v, ConfigElem& out);
void ReadJson(const Json& v, ConfigData& out);
void ReadJson(const Json& v, Host& out);
void ReadJson(const Json& v, MetricPoint& out);
void ReadJson(const Json& v, MetricSeries& out);
void ReadJson(const Json& v, HostMetrics& out);
void ReadJson(const Json& v, Query& out);
void ReadJson(const Json& v, Explain& out);
void ReadJson(const Json& v, ExplainError& out);
void ReadJson(const Json& v, QueryWarning& out);
void ReadJson(const Json& v, RuleResult& out);
void ReadJson(const Json& v, QuerySample& out);
void ReadJson(const Json& v, StringMap& out);
void ReadJson(const Json& v, std::string& out);
// An entry of a list of rule references: null is no rule; anything else is read as a rule.
void ReadJson(const Json& v, std::optional<RuleResult>& out);

// A list: null empties it; each element is read into a fresh record.
template <class T>
void ReadJson(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    return;
  }
  out.clear();
  for (const Json& item : v) {
    T record{};
    ReadJson(item, record);
    out.push_back(std::move(record));
  }
}

template <class>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

// A dictionary: null empties it; each member is read into a fresh record.
template <class T>
void ReadJson(const Json& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) {
    return;
  }
  out.clear();
  for (const auto& [key, item] : v.items()) {
    T record{};
    ReadJson(item, record);
    out.emplace(key, std::move(record));
  }
}

// An optional record, list or dictionary: null makes it absent; a value of its kind (an
// object, or an array for a list) is read into a fresh one; anything else leaves it as it is.
template <class T>
void ReadJson(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (kIsList<T> ? !v.is_array() : !v.is_object()) {
    return;
  }
  T fresh{};
  ReadJson(v, fresh);
  out = std::move(fresh);
}

// The {"data": [...]} wrapper of the listings.
template <class T>
void ReadDataList(const Json& v, std::vector<T>& out) {
  if (v.is_object()) {
    if (const auto it = v.find("data"); it != v.end()) {
      ReadJson(*it, out);
    }
  }
}

}  // namespace qz::api_client::internal
