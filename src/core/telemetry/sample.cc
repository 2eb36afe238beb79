#include "core/telemetry/sample.h"

#include <tuple>

#include <utility>

namespace qz::telemetry {

void Sample::Add(std::string_view name, double value, std::uint8_t type) {
  // One walk of the tree for both the look-up and the insertion.
  auto it = Points.lower_bound(name);
  if (it != Points.end() && it->first == name) {
    it->second.Name.assign(name);
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  Points.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                      std::forward_as_tuple(Specimen{std::string(name), value, type}));
}

bool Sample::Has(std::string_view name) const { return Points.find(name) != Points.end(); }

Specimen Sample::Get(std::string_view name) const {
  if (auto it = Points.find(name); it != Points.end()) {
    return it->second;
  }
  return {};
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> observations;
  observations.reserve(Points.size());
  for (const auto& [key, specimen] : Points) {
    observations.push_back(Observation{.Host = Host,
                                       .Name = specimen.Name,
                                       .Value = specimen.Value,
                                       .Type = specimen.Type,
                                       .Timestamp = Timestamp,
                                       .Rate = 0});
  }
  return observations;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> matches;
  std::string substring;
  for (const auto& [key, specimen] : Points) {
    if (MatchPattern(pattern, key, &substring)) {
      matches.push_back(SpecimenMatch{specimen, substring});
    }
  }
  return matches;
}

bool Sample::Equal(const Sample& other) const {
  if (Points.size() != other.Points.size()) {
    return false;
  }
  for (const auto& [key, specimen] : Points) {
    auto it = other.Points.find(key);
    if (it == other.Points.end() || !(it->second == specimen)) {
      return false;
    }
  }
  return true;
}

bool MatchPattern(std::string_view pattern, std::string_view name, std::string* substring) {
  std::string_view lastRun;
  std::size_t n = 0;
  for (const char p : pattern) {
    if (p == '%') {
      const std::size_t start = n;
      while (n < name.size() && name[n] != '.') {
        ++n;
      }
      lastRun = name.substr(start, n - start);
      continue;
    }
    if (n == name.size() || name[n] != p) {
      return false;
    }
    ++n;
  }
  if (n != name.size()) {
    return false;
  }
  if (substring != nullptr) {
    substring->assign(lastRun);
  }
  return true;
}

}  // namespace qz::telemetry
