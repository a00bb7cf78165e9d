/*
 * Walks a call stack with libunwind, starting either here or at the context a signal handler was
 * given, and records an address for each frame, with a demangled name and function start where
 * libunwind finds them. If the cursor cannot be set up the list is empty; a failure further on
 * ends the walk and keeps the frames found so far.
 */
#include "quorvel/sys/stack_walk.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <ucontext.h>

namespace quorvel::sys {
namespace {

std::string demangled(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // Names that are not mangled C++, such as those of C functions, do not demangle and are returned
  // as they are.
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

} // namespace

std::vector<StackFrame> walk_stack(std::size_t limit, const void* signal_context) {
  std::vector<StackFrame> frames;
  unw_context_t context;
  unw_cursor_t cursor;
  if (signal_context != nullptr) {
    // On x86-64 libunwind's context is the system's ucontext_t.
    auto* interrupted = const_cast<ucontext_t*>(static_cast<const ucontext_t*>(signal_context));
    // The flag says that the first address is the interrupted instruction itself, not a return
    // address after a call.
    if (unw_init_local2(&cursor, interrupted, UNW_INIT_SIGNAL_FRAME) != 0) {
      return frames;
    }
  } else {
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) {
      return frames;
    }
  }
  frames.reserve(limit);
  do {
    unw_word_t address = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &address) != 0 || address == 0) {
      break;
    }
    StackFrame frame{.address = static_cast<std::uintptr_t>(address)};
    char name[512];
    unw_word_t offset = 0;
    // A name that does not fit is cut (UNW_ENOMEM) but still usable.
    const int found = unw_get_proc_name(&cursor, name, sizeof name, &offset);
    if (found == 0 || found == -UNW_ENOMEM) {
      frame.name = demangled(name);
      // With address 0x1234 and offset 0x34 the function starts at 0x1200.
      frame.function_start = static_cast<std::uintptr_t>(address - offset);
    }
    frames.push_back(std::move(frame));
  } while (frames.size() < limit && unw_step(&cursor) > 0);
  return frames;
}

} // namespace quorvel::sys
