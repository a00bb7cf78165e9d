#pragma once
// The programs that the services run: `quorvel_net` itself and `quorvel_network` beside it.
// Lying in one of the package's folders, they run where they lie; anywhere else they are
// copied into the program folder first (each as "<name>.new", then renamed over the old one),
// once the two network services have stopped.

#include "quorvel/net/install/places/machine_places.h"
#include "quorvel/net/install/services/system_units.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view LOCATING_THIS_PROGRAM = "locating this program";
// "{}" is the missing program's path.
inline constexpr std::string_view PROGRAM_MISSING = "{} is missing; install Quorvel again";
inline constexpr std::string_view CREATING_FOLDER = "creating {}";
inline constexpr std::string_view PROGRAM_WITHOUT_NAME = "a program without a name";
// "{}" are the file and the folder.
inline constexpr std::string_view COPYING_PROGRAM = "copying {} to {}";

struct ServicePrograms {
  std::filesystem::path net;
  std::filesystem::path network;
};

// `own_program` made canonical and the network service's program beside it, which must be a
// plain file.
base::Result<ServicePrograms> locate_programs(const std::filesystem::path& own_program);

// The programs the services are to run, copied into the program folder when they lie outside
// the package's folders.
base::Result<ServicePrograms> place_programs(const std::filesystem::path& own_program,
                                             const MachinePlaces& places, const UnitHost& units);

// Copies `file` into `folder` through "<name>.new"; gives the copy's path.
base::Result<std::filesystem::path> copy_into_folder(const std::filesystem::path& file,
                                                     const std::filesystem::path& folder);

// Deletes the copies that `place_programs` made, the folder with them, ignoring failures. A
// program folder that the running program lies in is the package's, and stays.
void remove_program_folder(const std::filesystem::path& own_program, const MachinePlaces& places);

} // namespace quorvel::net
