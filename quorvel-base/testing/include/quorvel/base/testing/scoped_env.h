#pragma once
// An environment variable set or cleared for the length of a test.

#include <optional>
#include <string>

namespace quorvel::base::testing {

// Sets `name` to `value` (clears it for null) and puts the old value back when it goes away.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

private:
  const char* name_;
  std::optional<std::string> old_;
};

} // namespace quorvel::base::testing
