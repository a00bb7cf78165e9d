/*
 * Builds a Crash from a base::Failure and the state of the process, writes it to a temporary file
 * and renames that over the report path. record drives the rest: helpers shorten the message,
 * reduce the source path, filter the stack and cut the log, and store_crash_report does the
 * writing. The report context and the system version are read with calls that return something
 * empty rather than wait for another thread. A thread-local flag stops recording from starting
 * again inside itself, and a counter shared by the threads gives each attempt its own temporary
 * file.
 */
#include "quorvel/mesh/report/record.h"

#include "quorvel/mesh/report/log_tail.h"
#include "quorvel/mesh/report/report_context.h"

#include "quorvel/sys/fatal_signals.h"
#include "quorvel/sys/machine_architecture.h"
#include "quorvel/sys/process_id.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/thread_name.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/task_label.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

namespace quorvel::mesh::report {
namespace {

namespace fs = std::filesystem;

// Counted in code points, not bytes; see first_characters.
constexpr std::size_t MAX_MESSAGE_CHARACTERS = 4000;
// More frames are walked than lines are kept, because machinery frames are skipped and runs of
// other code fold into one line.
constexpr std::size_t MAX_STACK_FRAMES = 256;
constexpr std::size_t MAX_STACK_LINES = 64;
// A frame without a name this far from the anchor is not in the program's own code.
constexpr std::uintptr_t MAX_OWN_DISTANCE = 0xfffffff;
constexpr std::uint64_t LOG_TAIL_BYTES = 1024 * 1024;
// Larger than MAX_LOG_SECTION_LINES, since report_log_section drops some of the lines read before
// it keeps the last ones.
constexpr std::size_t LOG_TAIL_LINES = 1200;
constexpr std::size_t MAX_LOG_SECTION_LINES = 300;
constexpr std::string_view FAILURE_RECORD = " the program failed: ";
// The tree's own folder as the binaries name it (-ffile-prefix-map), before each component's.
constexpr std::string_view OWN_COMPONENT_START = "./quorvel";

// The failure machinery a stack walk passes through before it reaches the failure: the walk,
// the hook and its handlers, the runtime's failure entry points.
constexpr std::array<std::string_view, 8> MACHINERY_PARTS{
    "backtrace",   "unw_",         "__cxa_throw", "std::terminate",
    "__terminate", "__restore_rt", "raise",       "__gnu_cxx::__verbose_terminate_handler"};
// Compared as prefixes, so a name followed by its parameters still matches. Renaming one of these
// functions means changing its entry here, or its frames will head the stack in each report.
constexpr std::array<std::string_view, 9> MACHINERY_STARTS{
    "quorvel::mesh::report::record",
    "quorvel::mesh::report::stack",
    "quorvel::mesh::logs::log_panics",
    "quorvel::sys::walk_stack",
    "quorvel::sys::(anonymous namespace)::on_fatal_signal",
    "quorvel::base::run_failure_hook",
    "quorvel::base::check_bug",
    "quorvel::base::detail::escaped_exception",
    "quorvel::base::detail::background_task_failed"};

// Counts attempts, not successes: the number is taken before the file is written, so a failed one
// uses up its number.
std::atomic<std::uint64_t> reports_stored{0};
// Raised while this thread records, so that a failure inside recording records nothing more.
thread_local bool recording = false;

// Parts may match anywhere in the name, starts only at its beginning.
bool is_machinery(std::string_view name) {
  for (std::string_view part : MACHINERY_PARTS) {
    if (name.find(part) != std::string_view::npos) {
      return true;
    }
  }
  for (std::string_view start : MACHINERY_STARTS) {
    if (name.starts_with(start)) {
      return true;
    }
  }
  return false;
}

// The project's name counts anywhere, so a library template instantiated with one of its types,
// such as std::vector<quorvel::base::Failure>::push_back, is shown as own code.
bool is_own(std::string_view name) {
  return name.find("quorvel") != std::string_view::npos || name.starts_with("qv::") ||
         name.starts_with("<qv::");
}

// Steps over whole code points and cuts at the offset reached, so a multi-byte character is never
// split. The bytes before the cut are copied unchanged.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count && at < text.size(); ++seen) {
    (void)base::next_code_point(text, at);
  }
  return std::string(text.substr(0, at));
}

// Tells a record's first line from a continuation line by the shape of an ISO timestamp: four
// digits, six characters of any kind, then 'T'. The length test comes first because line[10] needs
// eleven characters.
bool starts_log_record(std::string_view line) {
  return line.size() >= 11 &&
         std::all_of(line.begin(), line.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
         line[10] == 'T';
}

} // namespace

// Shortens a source path so that it does not carry the build machine's folders.
// "/b/./quorvel-mesh/src/a.cpp" becomes "./quorvel-mesh/src/a.cpp", "/x/lib/foo/src/b.cpp" becomes
// "foo/src/b.cpp", and "/usr/include/c.h" becomes "c.h"; line and column follow after colons.
std::string report_location(std::string_view file, std::uint32_t line, std::uint32_t column) {
  std::string path(file);
  std::replace(path.begin(), path.end(), '\\', '/');
  // clang writes the tree's own files without the "./" the build maps its root to.
  if (path.starts_with(OWN_COMPONENT_START.substr(2))) {
    path.insert(0, "./");
  }
  std::string shortened;
  if (const std::size_t own = path.rfind(OWN_COMPONENT_START); own != std::string::npos) {
    shortened = path.substr(own);
  } else {
    std::vector<std::string_view> components;
    std::string_view rest = path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      components.push_back(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
    }
    components.push_back(rest);
    // The size stands for "no src folder found". The search runs from the end, so the innermost
    // src wins.
    std::size_t src = components.size();
    for (std::size_t i = components.size(); i-- > 0;) {
      if (components[i] == "src") {
        src = i;
        break;
      }
    }
    // A src in first place has no folder before it to show, so "src/a.cpp" falls through to the
    // bare file name.
    if (src != components.size() && src > 0) {
      for (std::size_t i = src - 1; i < components.size(); ++i) {
        // The second test matters when the first component is empty: "/src/a.cpp" keeps its
        // leading slash although `shortened` is still empty at that point.
        if (!shortened.empty() || i != src - 1) {
          shortened += '/';
        }
        shortened += components[i];
      }
    } else {
      shortened = std::string(components.back());
    }
  }
  return fmt::format("{}:{}:{}", shortened, line, column);
}

// Turns walked frames into report lines. Leading machinery is skipped, own frames get a line each,
// and each run of other frames becomes one line with its count.
std::vector<std::string> stack(std::span<const sys::StackFrame> frames, std::uintptr_t anchor) {
  std::vector<std::string> lines;
  std::size_t first = 0;
  // Only the unbroken run at the top is skipped. A nameless frame ends it, and a machinery name
  // deeper down is treated like any other frame.
  while (first < frames.size() && !frames[first].name.empty() && is_machinery(frames[first].name)) {
    ++first;
  }
  std::size_t other = 0;
  // Writes the count of folded frames before the line that ends the run, which keeps the order of
  // the walk. One call can add two lines, so a list of 63 may grow to 65.
  auto add = [&](std::string line) {
    if (other > 0) {
      lines.push_back(fmt::format("\u2026 {} frames of other code", other));
      other = 0;
    }
    lines.push_back(std::move(line));
  };
  for (std::size_t i = first; i < frames.size() && lines.size() < MAX_STACK_LINES; ++i) {
    const sys::StackFrame& frame = frames[i];
    // Addresses are unsigned, so the smaller is subtracted from the larger and the sign kept
    // apart: address 0x4ff0 with anchor 0x5000 gives "-0x10".
    const bool below = frame.address < anchor;
    const std::uintptr_t distance = below ? anchor - frame.address : frame.address - anchor;
    const std::string signed_distance = fmt::format("{}{:#x}", below ? '-' : '+', distance);
    if (frame.name.empty()) {
      if (distance > MAX_OWN_DISTANCE) {
        ++other;
      } else {
        add(fmt::format("quorvel {}", signed_distance));
      }
    } else if (!is_own(frame.name)) {
      // Named code from elsewhere is only counted, however near the anchor it lies.
      ++other;
    } else if (frame.function_start && frame.address >= *frame.function_start) {
      // With a known start the offset is taken within the function: start 0x1200 and address
      // 0x1234 give "+0x34". Without a start, or with one after the address, the distance from the
      // anchor is used instead.
      add(fmt::format("{} +{:#x}", clean_report_field(frame.name),
                      frame.address - *frame.function_start));
    } else {
      add(fmt::format("{} (quorvel {})", clean_report_field(frame.name), signed_distance));
    }
  }
  // A run that reaches the end has no following line to flush it.
  if (other > 0) {
    lines.push_back(fmt::format("\u2026 {} frames of other code", other));
  }
  return lines;
}

// Keeps the first line of each failure record but drops its continuation lines. Lines before the
// first record are kept, since in_failure starts out false.
std::string report_log_section(std::span<const std::string> lines) {
  std::vector<const std::string*> kept;
  bool in_failure = false;
  for (const std::string& line : lines) {
    if (starts_log_record(line)) {
      in_failure = line.find(FAILURE_RECORD) != std::string::npos;
      kept.push_back(&line);
    } else if (!in_failure) {
      kept.push_back(&line);
    }
  }
  // Cut after the filtering, so dropped lines do not use up the limit: of 500 kept lines, the last
  // 300 remain.
  const std::size_t from =
      kept.size() > MAX_LOG_SECTION_LINES ? kept.size() - MAX_LOG_SECTION_LINES : 0;
  std::string log;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i != from) {
      log += '\n';
    }
    log += *kept[i];
  }
  return log;
}

// "crash.toml" with pid 41 and n 2 becomes "crash.41-2.tmp". It stays in the report's own folder,
// because a rename cannot cross file systems.
fs::path temporary_report_path(const fs::path& report_path, std::uint32_t pid, std::uint64_t n) {
  fs::path temporary = report_path;
  temporary.replace_extension(fmt::format("{}-{}.tmp", pid, n));
  return temporary;
}

base::Result<void> store_crash_report(const fs::path& report_path, const fs::path& temporary,
                                      const Crash& crash) {
  std::error_code code;
  fs::create_directories(report_path.parent_path(), code);
  if (code) {
    return base::error_from_code(code).context("creating {}", report_path.parent_path().string());
  }
  const std::string text = crash_report_text(crash);
  // A file whose writing failed stays where it is: what it holds may tell why.
  if (auto written =
          sys::create_and_write_file(temporary, base::as_bytes(text), sys::FileSecrecy::Plain);
      !written) {
    return written;
  }
  // Renaming replaces an older report in one step, so a reader finds either the old report or the
  // complete new one. If it fails, the finished temporary file is removed.
  fs::rename(temporary, report_path, code);
  if (code) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::error_from_code(code).context("replacing {}", report_path.string());
  }
  return base::ok();
}

void record(const fs::path& report_path, const ReportedProgram& program,
            const std::optional<fs::path>& log_path, const base::Failure& failure,
            std::uintptr_t anchor) {
  if (is_rendering_report() || recording) {
    return;
  }
  // The flag comes down only at the end of the function. A return added in between would leave it
  // up and stop this thread from recording again.
  recording = true;
  Crash crash;
  crash.program = program.name;
  crash.version = program.version;
  crash.build = program.build;
  crash.os = "linux";
  crash.os_version = os_version_without_waiting();
  crash.arch = sys::machine_architecture();
  // Empty when another thread holds the context's lock at this moment; the report then goes
  // without these two fields.
  ReportContext context = report_context_without_waiting();
  crash.gpu = std::move(context.gpu);
  crash.doing = std::move(context.doing);
  // A task label takes precedence over the context's `doing`. When the failure names its thread,
  // the label comes from the failure, because the recording thread may be a different one; without
  // a label the context's text stays.
  if (auto label = failure.thread ? failure.task_label : base::task_label_without_waiting()) {
    crash.doing = std::move(*label);
  }
  crash.thread = clean_report_field(failure.thread.value_or(sys::current_thread_name()));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time, so
  // it is stored as zero.
  crash.at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  crash.message =
      first_characters(failure.message.value_or("(no message)"), MAX_MESSAGE_CHARACTERS);
  crash.location = report_location(failure.file, failure.line, failure.column);
  const std::vector<sys::StackFrame> frames =
      sys::walk_stack(MAX_STACK_FRAMES, failure.signal_context);
  crash.stack = stack(frames, anchor);
  // Without a log path `log` stays an empty string; the key is still written, as the parser
  // requires it.
  if (log_path) {
    const std::vector<std::string> tail = read_log_tail(*log_path, LOG_TAIL_BYTES, LOG_TAIL_LINES);
    crash.log = report_log_section(tail);
  }
  // Each report has a file of its own, so that two threads failing at once never write into
  // one; the last rename wins.
  const fs::path temporary =
      temporary_report_path(report_path, sys::current_process_id(), reports_stored.fetch_add(1));
  if (auto stored = store_crash_report(report_path, temporary, crash); !stored) {
    sys::write_to_standard_error(fmt::format("note: cannot keep the problem report {}: {}\n",
                                             report_path.string(), stored.error().chain_text()));
  }
  recording = false;
}

} // namespace quorvel::mesh::report
