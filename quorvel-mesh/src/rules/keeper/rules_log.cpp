#include "quorvel/mesh/rules/keeper/rules_log.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <system_error>

namespace quorvel::mesh {

base::Result<void> write_rules_log_file(const std::filesystem::path& folder,
                                        std::string_view file_name, const SavedRules& log) {
  auto bytes = proto::encode(log);
  if (!bytes) {
    return std::move(bytes.error()).context("encoding the rules log");
  }
  return write_rules_log_bytes(folder, file_name, *bytes);
}

base::Result<void> write_rules_log_bytes(const std::filesystem::path& folder,
                                         std::string_view file_name, base::ByteView bytes) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    return base::error_from_code(made).context("creating {}", folder.string());
  }
  const std::filesystem::path path = folder / file_name;
  std::filesystem::path sibling = path;
  sibling += ".new";
  // What an earlier save left behind goes first; when it cannot, creating the file says why.
  std::error_code ignored;
  std::filesystem::remove(sibling, ignored);
  // Nothing in it is secret: every device of the network holds the same rules.
  if (auto written = sys::create_and_write_file(sibling, bytes, sys::FileSecrecy::Plain);
      !written) {
    return written;
  }
  std::error_code renamed;
  std::filesystem::rename(sibling, path, renamed);
  if (renamed) {
    return base::error_from_code(renamed).context("writing {}", path.string());
  }
  return {};
}

} // namespace quorvel::mesh
