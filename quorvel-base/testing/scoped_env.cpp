#include "quorvel/base/testing/scoped_env.h"

#include <cstdlib>

namespace quorvel::base::testing {
namespace {

void set_or_clear(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

} // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    old_ = old;
  }
  set_or_clear(name, value);
}

ScopedEnv::~ScopedEnv() {
  set_or_clear(name_, old_ ? old_->c_str() : nullptr);
}

} // namespace quorvel::base::testing
