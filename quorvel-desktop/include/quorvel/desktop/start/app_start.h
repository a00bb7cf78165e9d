#pragma once
// What the process start hands to the app once it holds the state folder's lock and has bound
// this device's node: the one way from the start into the running app.

#include "quorvel/desktop/pages/page.h"
#include "quorvel/desktop/start/app_folders.h"
#include "quorvel/desktop/start/app_runtime.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct AppStart {
  AppFolders folders;
  // `--state-dir` (or its variable) as given; none without it.
  std::optional<std::filesystem::path> state_dir;
  // None when the program file could not be found.
  std::optional<AppLocation> location;
  // The log file in use; none when the app logs to standard error only.
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<const mesh::DeviceKey> key;
  // The key's endpoint id, 64 lower-case hexadecimal digits.
  std::string endpoint_id_text;
  // Bound on the runtime with the membership's relays (the public preset without one).
  mesh::MeshNode node;
  // `--open` values in command-line order, `--page`, `--hidden`.
  std::vector<std::string> open;
  std::optional<Page> page;
  bool hidden = false;
  // The app's pipe, bound and not yet served (see `start_app_pipe_server`); none when it could
  // not be bound, which is logged already.
  std::optional<sys::PipeListener> pipe;
  // Whether this start holds the state folder's lock; a start without it is a second app.
  bool holds_lock = false;
};

// Runs the app until it quits, on the process's main thread; `runtime` outlives the call. Its
// failure is the process's.
base::Result<void> run_app(AppRuntime& runtime, AppStart start);

} // namespace quorvel::desktop
