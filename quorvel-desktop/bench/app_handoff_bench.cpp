// A second start of the app against a running one, from its process start to its exit:
// app_handoff_ms is the time of one such start in milliseconds. The running app draws its
// window on an Xvfb screen the benchmark starts itself, so that every run measures it, with or
// without a display of its own.

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Times how long a second start of the app takes to exit while a first one runs on the same state
// folder. The benchmark sets the screen and runtime folder in its own environment before the first
// `start_app`, since the forked children inherit it. It then waits for the first app's log to say
// that it runs, and only after that times the `--hidden` starts. Every process from `start_app` is
// reaped through `wait_app`.
pid_t start_app(const fs::path& state, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> words{QUORVEL_APP_PROGRAM, "--state-dir", state.string()};
    words.insert(words.end(), args.begin(), args.end());
    // Holds pointers into the strings of `words`, so `words` must not grow after this.
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A process ended by a signal gives -1 and a failed exec 127, so neither passes for success.
int wait_app(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_AppHandoff(benchmark::State& state) {
  const std::unique_ptr<quorvel::desktop::testing::XvfbScreen> screen =
      quorvel::desktop::testing::XvfbScreen::start();
  if (!screen) {
    state.SkipWithError("Xvfb did not start to draw the running app's window on");
    return;
  }
  for (const auto& [key, value] : screen->environment()) {
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  // A writable array, because `mkdtemp` replaces the X's in place.
  char name[] = "/tmp/qvbXXXXXX";
  const fs::path folder = ::mkdtemp(name);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  const fs::path app_state = folder / "state";
  const pid_t first = start_app(app_state, {});
  const fs::path log = app_state / "logs" / "app.log";
  bool runs = false;
  // Up to 3000 tries with 10 ms between them, so at least 30 seconds before giving up. A log that
  // does not exist yet reads as empty text and counts as not running.
  for (int i = 0; i < 3000 && !runs; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runs = text.find("the app runs") != std::string::npos;
    if (!runs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!runs) {
    ::kill(first, SIGKILL);
    (void)wait_app(first);
    fs::remove_all(folder);
    state.SkipWithError("the first app did not start running");
    return;
  }
  std::chrono::duration<double, std::milli> spent{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The measured span covers the fork, the exec and the whole run up to the exit.
    const int status = wait_app(start_app(app_state, {"--hidden"}));
    spent += std::chrono::steady_clock::now() - start;
    if (status != 0) {
      state.SkipWithError("the second start failed");
      break;
    }
  }
  state.counters["app_handoff_ms"] = spent.count() / static_cast<double>(state.iterations());
  (void)wait_app(start_app(app_state, {"--quit"}));
  ::kill(first, SIGKILL);
  (void)wait_app(first);
  // Comes after the first app is killed and reaped, so that it no longer writes into the folder
  // being removed.
  fs::remove_all(folder);
}

BENCHMARK(BM_AppHandoff)->Unit(benchmark::kMillisecond)->Iterations(20);
QUORVEL_BENCH_FIGURE(app_handoff_ms, "BM_AppHandoff/iterations:20", "app_handoff_ms");

} // namespace
