/*
 * Gets calendar fields and UTC offset from one localtime_r call.
 */
#include "core/time_detail.h"

namespace norvane::core::detail {

int localCalendar(std::time_t tt, std::tm& tm) {
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace norvane::core::detail
