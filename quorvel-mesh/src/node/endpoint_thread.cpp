/*
 * Names the calling thread "endpoint", so it has to be called on that very thread.
 */
#include "quorvel/mesh/node/setup/endpoint_thread.h"

#include "quorvel/sys/thread_name.h"

#include <string_view>

namespace quorvel::mesh {
namespace {

constexpr std::string_view ENDPOINT_THREAD = "endpoint";

} // namespace

void name_endpoint_thread() {
  sys::name_current_thread(ENDPOINT_THREAD);
}

} // namespace quorvel::mesh
