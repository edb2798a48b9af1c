/*
 * Writes a notice into a fresh string through its Describe specialization.
 */
#include "core/records/notice.h"

namespace tarnwick_core {

std::string notice_json(const Notice& notice) {
  std::string out;
  json::write(out, notice);
  return out;
}

}  // namespace tarnwick_core
