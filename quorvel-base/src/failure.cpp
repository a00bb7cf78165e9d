/*
 * Turns failed checks and escaped exceptions into Failure records. check_bug passes its record to
 * the process-wide hook and then throws BugFound, while failure_of_exception only returns one,
 * leaving the hook to its caller. The hook is a single atomic pointer, so it can be replaced while
 * other threads report.
 */
#include "quorvel/base/failure.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace quorvel::base {
namespace {

// The build names the tree's files from its root as "./<path>" (-ffile-prefix-map); clang
// writes them without the "./".
std::string source_path(std::string_view file) {
  if (file.starts_with("./") || file.starts_with("/")) {
    return std::string(file);
  }
  return "./" + std::string(file);
}

} // namespace
namespace {

std::atomic<FailureHook>& installed_hook() {
  // Being local to the function, the hook is set up on first use, so a check that fails during
  // static initialisation still finds it.
  static std::atomic<FailureHook> hook{&write_standard_failure_message};
  return hook;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free. If it fails, the mangled
  // name is returned.
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

} // namespace

// Returns the previous hook so that the caller can put it back; a null hook turns reporting off.
FailureHook set_failure_hook(FailureHook hook) {
  return installed_hook().exchange(hook);
}

void run_failure_hook(const Failure& failure) {
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps it in
  // between.
  if (FailureHook hook = installed_hook().load()) {
    hook(failure);
  }
}

void write_standard_failure_message(const Failure& failure) {
  const std::string line = fmt::format("the program failed: {}\n", failure.description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void check_bug(bool holds, std::string_view what, std::source_location where) {
  if (holds) {
    return;
  }
  Failure failure{.message = std::string(what),
                  .file = source_path(where.file_name()),
                  .line = where.line(),
                  .column = where.column()};
  failure.description = fmt::format("bug check failed at {}:{}:{}: {}", failure.file, where.line(),
                                    where.column(), what);
  // Runs before the throw, so the failure is reported even if a caller catches BugFound.
  run_failure_hook(failure);
  throw BugFound(std::string(what));
}

std::string exception_type_name(std::exception_ptr exception) {
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      return type_name(typeid(e));
    } catch (...) {
      // Covers thrown values outside std::exception, such as an int; the current type can be asked
      // for only while the handler is active.
      if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        return type_name(*type);
      }
    }
  }
  return "unknown exception";
}

Failure failure_of_exception(std::exception_ptr exception, const std::source_location& where) {
  Failure failure{
      .file = source_path(where.file_name()), .line = where.line(), .column = where.column()};
  const std::string kind = exception_type_name(exception);
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      // For other exception types message stays unset, and the description says "(no message)".
      failure.message = e.what();
    } catch (...) {
    }
  }
  failure.description =
      fmt::format("{} escaped the task started at {}:{}:{}: {}", kind, failure.file, failure.line,
                  failure.column, failure.message.value_or("(no message)"));
  return failure;
}

bool is_bug_found(std::exception_ptr exception) {
  if (!exception) {
    return false;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const BugFound&) {
    return true;
  } catch (...) {
  }
  return false;
}

} // namespace quorvel::base
