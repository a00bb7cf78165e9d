#pragma once
// The file `run_as` of the state folder: the control plane's last run-as delivery for this
// machine with the tags it lists for the machine, so that a restarted agent offers the same
// accounts for commands before the control plane answers. It holds the sealed passwords, so
// only the agent's own account may read it.
//
// One record in the compact binary encoding, nothing before it:
//
//     policy  byte string (the encoded run-as setting)
//     sealed  count, then each: machine 32 bytes, account string, version u32, ephemeral 32
//             bytes, sealed byte string
//     tags    count, then each tag as a string
//
// The first two fields are the delivery exactly as the control plane's bytes decode.

#include "quorvel/proto/control_watch.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view RUN_AS_FILE_NAME = "run_as";
// The policy that stands for a delivery or file that does not decode: no setting reads from
// it, so commands are refused rather than falling back to the agent's own account.
inline constexpr std::uint8_t UNREADABLE_RUN_AS_POLICY = 0xFF;

// What the file keeps.
struct RunAsFileContent {
  proto::WatchRunAs delivery;
  // This machine's tags as the control plane lists them.
  std::vector<std::string> tags;

  friend bool operator==(const RunAsFileContent&, const RunAsFileContent&) = default;
};

// The delivery of a `Fleet`'s run-as bytes: empty for no bytes, `UNREADABLE_RUN_AS_POLICY`
// without sealed passwords for bytes that do not decode.
proto::WatchRunAs delivery_of_run_as_bytes(base::ByteView bytes);

// The file's bytes for the delivery and tags. Fails only for a text that is not UTF-8.
base::Result<base::Bytes> run_as_file_bytes(const proto::WatchRunAs& delivery,
                                            const std::vector<std::string>& tags);

// Writes the file, readable by the owner only, through a temporary file and a rename. Fails
// with the system's error in context "writing <path>", or the encoder's failure.
base::Result<void> save_run_as_file(const std::filesystem::path& state_folder,
                                    const proto::WatchRunAs& delivery,
                                    const std::vector<std::string>& tags);

// The control plane's part kept in the file: empty when it cannot be read (also when
// missing), `UNREADABLE_RUN_AS_POLICY` with no sealed passwords and no tags when it does not
// decode. Bytes after the record are ignored. Blocks.
RunAsFileContent read_run_as_file(const std::filesystem::path& state_folder);

// Deletes the file; every failure, a missing file included, is ignored.
void remove_run_as_file(const std::filesystem::path& state_folder);

} // namespace quorvel::agent
