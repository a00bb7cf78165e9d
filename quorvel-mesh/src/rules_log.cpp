#include "quorvel/mesh/rules_log.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/state_file.h"

namespace quorvel::mesh {

base::Result<void> write_rules_log_file(const std::filesystem::path& folder,
                                        std::string_view file_name, const SavedRules& log) {
  auto bytes = proto::encode(log);
  if (!bytes) {
    return std::move(bytes.error()).context("encoding the rules log");
  }
  // Nothing in it is secret: every device of the network holds the same rules.
  return base::write_state_file(folder / file_name, *bytes, base::FileSecrecy::Plain);
}

} // namespace quorvel::mesh
