#pragma once
// Where this system's installer puts the programs: a copy that runs from one of these folders
// was installed, and only such a copy can be updated by the installer of a newer release.

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// What the release store calls this system's installers.
inline constexpr std::string_view INSTALL_TARGET = "linux-x86_64";
// The installer's file name in the download folder: a Debian package.
inline constexpr std::string_view INSTALLER_FILE_NAME = "quorvel.deb";

// Who must allow a program to install software on this system.
inline constexpr std::string_view INSTALL_ALLOWER = "root";

// The folder the package installs the programs into, and where an installer copies the
// programs that run from elsewhere: `/opt/quorvel`.
std::filesystem::path program_folder();

// The folders the package installs the programs into.
std::vector<std::filesystem::path> installed_program_folders();

// Whether `program` lies in one of `folders` by whole components, as given or through the
// folder's canonical form.
bool lies_in_install_folder(const std::filesystem::path& program,
                            std::span<const std::filesystem::path> folders);

} // namespace quorvel::sys
