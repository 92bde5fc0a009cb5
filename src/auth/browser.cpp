/*
 * Opens a URL by starting xdg-open, found through the search path, with the program's own output
 * streams.
 */
#include "auth/browser.h"

#include "core/process.h"

namespace norvane::auth {

core::Status OpenBrowser(const std::string& url) {
  core::ProcessOptions o;
  o.argv = {"xdg-open", url};
  o.searchPath = true;
  o.stdoutMode = core::ProcessOptions::Stream::Inherit;
  o.stderrMode = core::ProcessOptions::Stream::Inherit;
  if (auto st = core::startProcess(o); !st) {
    // The underlying cause is preferred, so the message names xdg-open once.
    const core::Error& e = st.error().cause() ? *st.error().cause() : st.error();
    return core::failf("exec: \"xdg-open\": {}", e.text());
  }
  return core::ok();
}

}  // namespace norvane::auth
