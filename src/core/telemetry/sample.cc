/*
 * Keeps metric points in a vector sorted by name, one point per name, and answers lookups, pattern
 * matches and comparisons on samples that hold such a table. Points arrive singly through Add, or
 * in rounds through PointBuilder: Intern gives a name a lasting id, and Finish writes the values
 * set in the current round into a table. Both paths keep the name order that the binary search,
 * merge and Equal depend on. Ids index the builder's slots, so Clear ends the use of those given
 * out before it.
 */
#include "core/telemetry/sample.h"

#include <algorithm>
#include <utility>

namespace qz::telemetry {

std::vector<Point>::iterator PointTable::lowerBound(std::string_view name) {
  return std::lower_bound(points_.begin(), points_.end(), name,
                          [](const Point& p, std::string_view n) { return p.Name.View() < n; });
}

std::vector<Point>::const_iterator PointTable::lowerBound(std::string_view name) const {
  return std::lower_bound(points_.begin(), points_.end(), name,
                          [](const Point& p, std::string_view n) { return p.Name.View() < n; });
}

void PointTable::Add(MetricName name, double value, std::uint8_t type) {
  // Points filled in name order only ever append.
  if (points_.empty() || points_.back().Name.View() < name.View()) {
    points_.push_back(Point{std::move(name), value, type});
    return;
  }
  // The last name is not less than this one here, so the search cannot give end() and the result
  // may be dereferenced.
  auto it = lowerBound(name.View());
  if (it->Name.View() == name.View()) {
    it->Value = value;
    it->Type = type;
    return;
  }
  points_.insert(it, Point{std::move(name), value, type});
}

// Builds a MetricName only when a point is inserted; a name already present just has its value and
// type replaced.
void PointTable::Add(std::string_view name, double value, std::uint8_t type) {
  if (points_.empty() || points_.back().Name.View() < name) {
    points_.push_back(Point{MetricName(name), value, type});
    return;
  }
  auto it = lowerBound(name);
  if (it->Name.View() == name) {
    it->Value = value;
    it->Type = type;
    return;
  }
  points_.insert(it, Point{MetricName(name), value, type});
}

// Needs sorted in strict name order, as a single forward pass pairs it with points_. With a, c
// here and b, c, d coming in, c is updated in place and b, d are left as fresh; the table grows to
// four and is filled from the back as d, c, b, while a never moves.
void PointTable::merge(std::vector<Point>& sorted) {
  // The names already here take the new values in place; the others move to the front of
  // sorted, still in name order.
  size_t fresh = 0;
  auto at = points_.begin();
  for (Point& p : sorted) {
    const std::string_view name = p.Name.View();
    while (at != points_.end() && at->Name.View() < name) {
      ++at;
    }
    if (at != points_.end() && at->Name.View() == name) {
      at->Value = p.Value;
      at->Type = p.Type;
    } else {
      sorted[fresh++] = std::move(p);
    }
  }
  // Then the two runs are merged from the back, each point moved once.
  size_t old = points_.size();
  size_t next = old + fresh;
  points_.resize(next);
  // While fresh points remain, next is greater than old, so no write lands on an old point still
  // to be read. Once they run out, the remaining old points are already in place.
  while (fresh > 0) {
    if (old > 0 && sorted[fresh - 1].Name.View() < points_[old - 1].Name.View()) {
      points_[--next] = std::move(points_[--old]);
    } else {
      points_[--next] = std::move(sorted[--fresh]);
    }
  }
  sorted.clear();
}

// The pointer goes into the table's vector, so adding or removing points may invalidate it.
const Point* PointTable::Find(std::string_view name) const {
  auto it = lowerBound(name);
  return it != points_.end() && it->Name.View() == name ? &*it : nullptr;
}

bool PointTable::Remove(std::string_view name) {
  auto it = lowerBound(name);
  if (it == points_.end() || it->Name.View() != name) {
    return false;
  }
  points_.erase(it);
  return true;
}

Specimen Sample::Get(std::string_view name) const {
  if (const Point* p = Points.Find(name)) {
    return p->ToSpecimen();
  }
  return {};
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> observations;
  observations.reserve(Points.size());
  for (const Point& p : Points) {
    observations.push_back(Observation{.Host = Host,
                                       .Name = std::string(p.Name.View()),
                                       .Value = p.Value,
                                       .Type = p.Type,
                                       .Timestamp = Timestamp,
                                       .Rate = 0});
  }
  return observations;
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> matches;
  std::string substring;
  for (const Point& p : Points) {
    if (MatchPattern(pattern, p.Name.View(), &substring)) {
      matches.push_back(SpecimenMatch{p.ToSpecimen(), substring});
    }
  }
  return matches;
}

// Compares points only; Host and Timestamp take no part.
bool Sample::Equal(const Sample& other) const {
  // Both tables are in name order with one point per name, so equal tables pair up in order.
  if (Points.size() != other.Points.size()) {
    return false;
  }
  for (std::size_t i = 0; i < Points.size(); ++i) {
    const Point& a = Points[i];
    const Point& b = other.Points[i];
    if (!(a.Name == b.Name) || !(a.Value == b.Value) || a.Type != b.Type) {
      return false;
    }
  }
  return true;
}

PointBuilder::Id PointBuilder::Intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) {
    return it->second;
  }
  const auto id = static_cast<Id>(slots_.size());
  slots_.push_back(Slot{.name = MetricName(name)});
  ids_.emplace(slots_.back().name.View(), id);
  // The new slot goes at the end whatever its name, so Finish must sort again before its next
  // pass.
  orderStale_ = true;
  return id;
}

void PointBuilder::Finish(PointTable& table) {
  // Room for the few points that steps after the builder add to a sample.
  constexpr std::size_t kHeadroom = 4;
  if (orderStale_) {
    order_.resize(slots_.size());
    for (Id id = 0; id < order_.size(); ++id) {
      order_[id] = id;
    }
    std::sort(order_.begin(), order_.end(),
              [this](Id a, Id b) { return slots_[a].name.View() < slots_[b].name.View(); });
    orderStale_ = false;
  }
  const bool append = table.empty();
  if (append) {
    table.reserve(setThisRound_ + kHeadroom);
  } else {
    merging_.reserve(setThisRound_);
  }
  std::vector<Point>& into = append ? table.points_ : merging_;
  // Walking the ids in name order gives sorted output without sorting the points each round. Slots
  // not set in this round are skipped, and names are copied because the slots keep theirs for
  // later rounds.
  for (const Id id : order_) {
    const Slot& slot = slots_[id];
    if (slot.round == round_) {
      into.push_back(Point{slot.name, slot.value, slot.type});
    }
  }
  if (!append) {
    table.merge(merging_);
  }
  setThisRound_ = 0;
  // Advancing the round outdates all slot values at once, without touching the slots.
  if (++round_ == 0) {
    // After 2^32 rounds the counter comes back to values that old slots still hold.
    for (Slot& slot : slots_) {
      slot.round = 0;
    }
    round_ = 1;
  }
}

void PointBuilder::Clear() {
  ids_.clear();
  slots_.clear();
  order_.clear();
  orderStale_ = false;
  setThisRound_ = 0;
  round_ = 1;
}

// Each % takes the whole run up to the next dot or the end, possibly empty, and never gives
// characters back: "cpu.%.user" matches "cpu.0.user" with substring "0", but "a%b" does not match
// "axb". With several %, the last run is reported; with none, the substring is empty. On a
// mismatch substring is left as it was.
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
