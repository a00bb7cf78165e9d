#include "quorvel/sys/thread_name.h"

#include "quorvel/sys/fatal_signals.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace quorvel::sys {

void name_current_thread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
  prepare_thread_for_fatal_signals();
}

std::string current_thread_name() {
  std::array<char, THREAD_NAME_ROOM> room{};
  return std::string(current_thread_name(room));
}

std::string_view current_thread_name(std::span<char, THREAD_NAME_ROOM> room) {
  if (::gettid() == ::getpid()) {
    return "main";
  }
  std::fill(room.begin(), room.end(), '\0');
  if (pthread_getname_np(pthread_self(), room.data(), room.size()) != 0 || room[0] == '\0') {
    return "unnamed";
  }
  const std::string_view name(room.data());
  // A new thread starts with the name of the thread that made it, which is the program's
  // unless someone named it.
  if (std::string_view(program_invocation_short_name).substr(0, THREAD_NAME_ROOM - 1) == name) {
    return "unnamed";
  }
  return name;
}

} // namespace quorvel::sys
