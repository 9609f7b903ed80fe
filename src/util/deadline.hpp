// Deadlines as poll(2) time-outs.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace tamiro {

// Milliseconds left until `deadline`, rounded up and clamped for poll(2); -1 without one.
inline int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace tamiro
