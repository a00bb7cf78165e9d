#pragma once
// Starting one of the product's programs with administrator rights: through pkexec, which asks
// the person, or directly when the app already runs as root.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NO_PERMISSION_NOTHING_CHANGED =
    "The system did not get your permission, so nothing changed.";
inline constexpr std::string_view ELEVATION_PROGRAM = "pkexec";
// pkexec's exit codes when the person did not say yes (not authorised, or the prompt dismissed
// or failed).
inline constexpr int PKEXEC_NOT_AUTHORISED = 126;
inline constexpr int PKEXEC_DISMISSED = 127;

enum class RunsAs { Root, Person };

// The program and its arguments that run `program arguments…` as root.
std::vector<std::string> elevated_command(const std::filesystem::path& program,
                                          std::vector<std::string> arguments, RunsAs runs_as);

// Whether this process runs as root.
RunsAs this_process_runs_as();

} // namespace quorvel::desktop
