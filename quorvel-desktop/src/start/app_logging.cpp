#include "quorvel/desktop/start/app_logging.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/logs/log_panics.h"
#include "quorvel/mesh/report/crash.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/log.h"
#include "quorvel/base/log_file.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

} // namespace

std::optional<fs::path> init_logging(const std::optional<fs::path>& state_folder,
                                     std::string_view name, std::string_view default_filter,
                                     bool also_standard_error) {
  const bool colour = colour_wanted();
  base::log::init(base::log::LogSetup{.default_filter = std::string(default_filter),
                                      .filter_variable = "SPDLOG_LEVEL",
                                      .output = base::log::Output::StandardError,
                                      .colour = colour,
                                      .quiet_about_variable = true,
                                      .format = base::log::LineFormat::Aligned});
  std::optional<fs::path> log_path;
  if (state_folder) {
    const fs::path path = *state_folder / "logs" / (std::string(name) + ".log");
    if (auto added = base::log::add_log_file(path, also_standard_error, colour); !added) {
      (void)sys::write_text(sys::STANDARD_ERROR,
                            fmt::format(fmt::runtime(CANNOT_WRITE_APP_LOG), path.string(),
                                        added.error().chain_text()) +
                                "\n");
    } else {
      log_path = path;
    }
  }
  std::optional<fs::path> report_path;
  if (state_folder) {
    report_path = mesh::report::crash_report_path(*state_folder);
  }
  mesh::logs::log_panics(std::move(report_path),
                         mesh::report::ReportedProgram{std::string(APP_REPORTED_PROGRAM),
                                                       std::string(APP_RELEASE), APP_BUILD},
                         log_path);
  return log_path;
}

} // namespace quorvel::desktop
