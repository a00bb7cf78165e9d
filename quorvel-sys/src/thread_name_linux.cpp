#include "quorvel/sys/thread_name.h"

#include "quorvel/sys/fatal_signals.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quorvel::sys {

void name_current_thread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
  prepare_thread_for_fatal_signals();
}

std::string current_thread_name() {
  if (::gettid() == ::getpid()) {
    return "main";
  }
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "unnamed";
  }
  // A new thread starts with the name of the thread that made it, which is the program's
  // unless someone named it.
  const std::string inherited(std::string_view(program_invocation_short_name).substr(0, 15));
  if (inherited == name) {
    return "unnamed";
  }
  return name;
}

} // namespace quorvel::sys
