/*
 * Cuts the current partial after the leading words it shares with the previous one.
 */
#include "core/agreement.h"

namespace vellora::agreement {

std::pair<std::span<const std::string>, std::span<const std::string>> split_stable(
    std::span<const std::string> previous, std::span<const std::string> current) {
  std::size_t i = 0;
  while (i < previous.size() && i < current.size() && previous[i] == current[i]) ++i;
  return {current.first(i), current.subspan(i)};
}

}  // namespace vellora::agreement
