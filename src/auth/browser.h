#pragma once
// Opens an address in the user's default browser through `xdg-open`, the
// address passed as one argument and no shell in between.
#include <string>

#include "core/error.h"

namespace norvane::auth {

// Fails only when the opener cannot be started; it is reaped in the
// background so that a browser that stays in the foreground never blocks.
core::Status OpenBrowser(const std::string& url);

}  // namespace norvane::auth
