#pragma once
// What a problem report draws on besides the failure: the graphics description and what the
// program was doing (behind one lock, which the failure path only tries), the system's version
// line (filled once, in the background), and the flag of a thread that is rendering a report's
// text (a failure there must not replace the report being shown).

#include <optional>
#include <string>

namespace quorvel::mesh::report {

// Waits for the lock and replaces the value.
void set_gpu(std::string description);
// Waits for the lock; changes nothing when `doing` already holds an equal text.
void set_doing(std::string doing);

struct ReportContext {
  std::optional<std::string> gpu;
  std::optional<std::string> doing;
};

// Both values, or both absent while another thread holds the lock: never waits.
ReportContext report_context_without_waiting();

// The system's version line, cleaned for the report: what `crash_report_path` starts in the
// background.
std::string probe_os_version();
// Fills the version cell from the probe unless it is filled already.
void fill_os_version();
// The version line once the probe has filled it, else empty; never waits.
std::string os_version_without_waiting();

// Raised on this thread while it renders a report's text.
bool is_rendering_report();

class RenderingReport {
public:
  RenderingReport();
  RenderingReport(const RenderingReport&) = delete;
  RenderingReport& operator=(const RenderingReport&) = delete;
  ~RenderingReport();
};

} // namespace quorvel::mesh::report
