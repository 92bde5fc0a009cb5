#pragma once
// An environment variable set or cleared for a scope, and put back as it
// was when the scope ends, however the test leaves it.
#include <cstdlib>
#include <optional>
#include <string>

namespace norvane::testutil {

class ScopedEnv {
 public:
  // A null `value` clears the variable.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    put(value);
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() { put(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const char* value) {
#ifdef _WIN32
    // The C runtime's copy and the process's own; Windows has no empty
    // variables, so "" clears it as null does.
    ::_putenv_s(name_.c_str(), value ? value : "");
#else
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace norvane::testutil
