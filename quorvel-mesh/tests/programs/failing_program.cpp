// A program that fails on purpose, for the tests of the failure hook.
//
//     quorvel-mesh-failing-program STATE HOW
//
// It logs to STATE/logs/agent.log, installs the hook as the agent does (program "agent", the
// report in STATE/reports/crash.toml), writes one INFO line, and then fails on a worker thread
// named "worker-7" as HOW says:
//   bug-check       a bug check inside a task; the task's owner gets the error, and the program
//                   prints "owner: TEXT" and ends with 0
//   task-exception  an exception escapes a task; the same
//   terminate       an exception nobody catches
//   segv            a write through a null pointer
//   two-threads     two workers ("worker-7", "worker-8") throw out of their tasks at once
//   rendering       a failure inside the rendering of a report's text, which records nothing
//   forked-child    a child it forks faults before it would start another program; the program
//                   prints "child: signal N" and ends with 0
//   log-forever     no failure of its own: the main thread writes log lines, also to standard
//                   error, until a signal ends it

#include "quorvel/mesh/logs/log_panics.h"
#include "quorvel/mesh/report/crash.h"
#include "quorvel/mesh/scrub/report_text.h"

#include "quorvel/sys/thread_name.h"

#include "quorvel/base/failure.h"
#include "quorvel/base/log.h"
#include "quorvel/base/log_file.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// Named as the tree's own code, so that its frames count as the program's in a report.
namespace quorvel::failing_program {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using quorvel::base::Result;

asio::awaitable<Result<int>> failing_task(std::string how) {
  if (how == "bug-check") {
    quorvel::base::check_bug(false, "the worker's invariant broke");
  }
  throw std::runtime_error("the worker's map was empty");
  co_return 0;
}

// Runs one task that fails on a thread named `name`; prints what its owner got.
void fail_in_task(const std::string& name, const std::string& how, std::barrier<>* together) {
  quorvel::sys::name_current_thread(name);
  if (together != nullptr) {
    together->arrive_and_wait();
  }
  asio::io_context io;
  quorvel::base::spawn(io.get_executor(), "worker task", failing_task(how), [](Result<int> r) {
    std::printf("owner: %s\n", r ? "done" : r.error().chain_text().c_str());
  });
  io.run();
}

// The pointer itself is volatile, so the compiler cannot see that it is null. The undefined
// behaviour checker would stop the program before the fault: the write is the point here.
int* volatile nowhere = nullptr;

__attribute__((noinline, no_sanitize("null"))) void write_through_null() {
  *nowhere = 1;
}

void fail_on_worker(const std::string& how) {
  if (how == "terminate") {
    quorvel::sys::name_current_thread("worker-7");
    throw std::runtime_error("nobody catches this");
  }
  if (how == "segv") {
    quorvel::sys::name_current_thread("worker-7");
    write_through_null();
    return;
  }
  if (how == "rendering") {
    quorvel::sys::name_current_thread("worker-7");
    quorvel::mesh::scrub::Scrubber exhausted;
    exhausted.counters["lan-ip"] = std::numeric_limits<std::uint64_t>::max();
    const quorvel::mesh::report::Crash crash{.program = "agent", .message = "at 10.0.0.1"};
    const std::string text = quorvel::mesh::scrub::scrubbed_report_text(crash, exhausted);
    std::printf("rendered: %s\n", text.find("(left out") != std::string::npos ? "fallback" : "all");
    return;
  }
  fail_in_task("worker-7", how, nullptr);
}

} // namespace quorvel::failing_program

int main(int argc, char** argv) {
  using namespace quorvel::failing_program;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STATE HOW\n", argv[0]);
    return 2;
  }
  const fs::path state = argv[1];
  const std::string how = argv[2];
  quorvel::base::log::init(quorvel::base::log::LogSetup{.default_filter = "info"});
  const fs::path log = state / "logs" / "agent.log";
  std::optional<fs::path> log_path;
  // The app's way: the file and standard error, each behind a lock of its own.
  const bool forever = how == "log-forever";
  if (quorvel::base::log::add_log_file(log, forever, false)) {
    log_path = log;
  }
  quorvel::mesh::logs::log_panics(quorvel::mesh::report::crash_report_path(state),
                                  {"agent", "0.5.0-beta (build 314)", 314}, log_path);
  quorvel::base::log::Logger("quorvel_test::failing").info("working on {}", how);
  std::fflush(stdout);

  if (how == "forked-child") {
    const pid_t child = ::fork();
    if (child == 0) {
      write_through_null();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::printf("child: signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    quorvel::base::log::Logger("quorvel_test::failing").info("the child ended");
    std::fflush(stdout);
    return 0;
  }
  if (forever) {
    const quorvel::base::log::Logger logger("quorvel_test::failing");
    for (std::uint64_t n = 0;; ++n) {
      logger.info("writing line {}", n);
    }
  }
  if (how == "two-threads") {
    std::barrier together(2);
    std::thread first([&] { fail_in_task("worker-7", "task-exception", &together); });
    std::thread second([&] { fail_in_task("worker-8", "task-exception", &together); });
    first.join();
    second.join();
  } else {
    std::thread worker([&] { fail_on_worker(how); });
    worker.join();
  }
  std::fflush(stdout);
  return 0;
}
