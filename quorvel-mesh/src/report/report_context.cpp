/*
 * Holds what a problem report needs to know before a failure happens, so that the failure path
 * only reads. The setters and the reader share one mutex, which the reader merely tries; the
 * system version sits in an atomic pointer, and the rendering flag belongs to each thread.
 */
#include "quorvel/mesh/report/report_context.h"

#include "quorvel/mesh/report/crash.h"

#include "quorvel/sys/system_version.h"

#include "quorvel/base/utf8_text.h"

#include <atomic>
#include <mutex>

namespace quorvel::mesh::report {
namespace {

struct Context {
  std::mutex mu;
  // Guarded by mu.
  ReportContext values;
};

// Built on first use, and the language makes that initialisation thread-safe.
Context& context() {
  static Context instance;
  return instance;
}

// Set once and never freed: a reader on the failure path may be looking at it.
std::atomic<const std::string*> os_version{nullptr};

thread_local bool rendering = false;

} // namespace

void set_gpu(std::string description) {
  Context& c = context();
  std::lock_guard lock(c.mu);
  c.values.gpu = std::move(description);
}

void set_doing(std::string doing) {
  Context& c = context();
  std::lock_guard lock(c.mu);
  if (c.values.doing != doing) {
    c.values.doing = std::move(doing);
  }
}

// Waiting here could hang the failure path if the lock's holder has stopped, so a busy lock gives
// an empty context.
ReportContext report_context_without_waiting() {
  Context& c = context();
  std::unique_lock lock(c.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return {};
  }
  return c.values;
}

std::string probe_os_version() {
  return clean_report_field(base::trim_white_space(sys::system_version_line()));
}

void fill_os_version() {
  if (os_version.load() != nullptr) {
    return;
  }
  const auto* line = new std::string(probe_os_version()); // NOLINT: lives as long as the process
  const std::string* empty = nullptr;
  // Two threads can both pass the check above. One exchange succeeds; the loser frees its own
  // string, which no reader has seen.
  if (!os_version.compare_exchange_strong(empty, line)) {
    delete line; // NOLINT
  }
}

std::string os_version_without_waiting() {
  const std::string* line = os_version.load();
  return line != nullptr ? *line : std::string();
}

bool is_rendering_report() {
  return rendering;
}

// The flag is not a counter, so scopes on one thread must not nest: the inner one's end would
// clear it for the outer.
RenderingReport::RenderingReport() {
  rendering = true;
}

RenderingReport::~RenderingReport() {
  rendering = false;
}

} // namespace quorvel::mesh::report
