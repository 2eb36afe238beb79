#pragma once

// Drain takes every value a channel holds right now, without waiting, in the order they were
// sent. Tests use it to see what a task under test has queued.

#include <vector>

#include "core/chans/chans.h"

namespace qz::testing {

template <class T>
std::vector<T> Drain(chans::Chan<T>& ch) {
  std::vector<T> out;
  T value;
  while (ch.TryRecv(&value) == chans::RecvOutcome::kValue) {
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace qz::testing
