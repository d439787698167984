// Takes everything a channel holds right now, without waiting.
#pragma once

#include <chrono>
#include <vector>

#include "core/channel.h"

namespace vellora::testing_support {

template <class T>
std::vector<T> drain(channel::Receiver<T>& rx) {
  std::vector<T> values;
  while (auto value = rx.recv_timeout(std::chrono::nanoseconds::zero())) values.push_back(std::move(*value));
  return values;
}

}  // namespace vellora::testing_support
