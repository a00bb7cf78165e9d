#pragma once
// The service that a run would read from a state folder, with its lock free, for the tests
// that answer its pipe or its questions.

#include "quorvel/network/service/service_state.h"

#include "quorvel/base/permits.h"

#include <filesystem>
#include <memory>

namespace quorvel::network::testing {

inline std::shared_ptr<SharedService> shared_service_of_folder(const std::filesystem::path& folder,
                                                               const ServiceRuntime& runtime) {
  RunOptions options;
  options.state_dir = folder;
  return std::make_shared<SharedService>(SharedService{base::Permits::create(runtime.executor, 1),
                                                       read_service_state(options, runtime)});
}

} // namespace quorvel::network::testing
