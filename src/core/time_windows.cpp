#include "core/time_detail.h"

namespace norvane::core::detail {

// The C runtime has no tm_gmtoff: the offset is the local calendar read back
// as UTC, less the instant.
int localCalendar(std::time_t tt, std::tm& tm) {
  localtime_s(&tm, &tt);
  return static_cast<int>(_mkgmtime(&tm) - tt);
}

}  // namespace norvane::core::detail
