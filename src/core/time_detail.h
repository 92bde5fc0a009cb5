#pragma once
// What core/time.cpp asks of the system's C runtime.
#include <ctime>

namespace norvane::core::detail {

// The local calendar time of `tt`, and its offset east of UTC in seconds.
int localCalendar(std::time_t tt, std::tm& tm);

}  // namespace norvane::core::detail
