#include "quorvel/agent/control_link/run_as_file.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include <system_error>

namespace quorvel::agent {
namespace {

RunAsFileContent unreadable_run_as() {
  return RunAsFileContent{proto::WatchRunAs{{UNREADABLE_RUN_AS_POLICY}, {}}, {}};
}

} // namespace

proto::WatchRunAs delivery_of_run_as_bytes(base::ByteView bytes) {
  if (bytes.empty()) {
    return {};
  }
  auto delivery = proto::decode<proto::WatchRunAs>(bytes);
  if (!delivery) {
    return unreadable_run_as().delivery;
  }
  return std::move(*delivery);
}

base::Result<base::Bytes> run_as_file_bytes(const proto::WatchRunAs& delivery,
                                            const std::vector<std::string>& tags) {
  return proto::encode(RunAsFileContent{delivery, tags});
}

base::Result<void> save_run_as_file(const std::filesystem::path& state_folder,
                                    const proto::WatchRunAs& delivery,
                                    const std::vector<std::string>& tags) {
  auto bytes = run_as_file_bytes(delivery, tags);
  if (!bytes) {
    return std::move(bytes.error());
  }
  return sys::write_state_file(state_folder / RUN_AS_FILE_NAME, *bytes, sys::FileSecrecy::Secret);
}

RunAsFileContent read_run_as_file(const std::filesystem::path& state_folder) {
  auto bytes = sys::read_file(state_folder / RUN_AS_FILE_NAME);
  if (!bytes) {
    return {};
  }
  auto record = proto::decode<RunAsFileContent>(*bytes);
  if (!record) {
    return unreadable_run_as();
  }
  return std::move(*record);
}

void remove_run_as_file(const std::filesystem::path& state_folder) {
  std::error_code ignored;
  std::filesystem::remove(state_folder / RUN_AS_FILE_NAME, ignored);
}

} // namespace quorvel::agent
