#pragma once
// The messages of the agent protocol: what a device asks of a machine's agent, and what the
// agent answers.
//
// Each request has a bidirectional stream of its own. The asking side writes one
// `AgentRequest` frame and the agent answers with `AgentReply` frames; a request that expects
// one answer finishes its send half after the request. Terminals, downloads, uploads, the
// screen and commands that stream their output go on with their own data on the same stream;
// on a terminal's stream the asking side writes `ShellInput` frames after `ShellStarted` or
// `ShellAttached`. Wire layouts, fields in order, enums as their variant index:
//
//     AgentRequest      version u16, request AgentCommand
//     AgentCommand      0 Info
//                       1 Exec         argv [text], cwd text?, timeout_ms u64, max_output u64
//                       2 Shell        cols u16, rows u16, argv [text]?, term text?
//                       3 ShellAttach  session [16 bytes], resume_from u64, cols u16, rows u16
//                       4 Stat         path
//                       5 List         path
//                       6 Download     path, offset u64
//                       7 Upload       path, name, size u64, mode u32?, overwrite bool,
//                                      resume bool
//                       8 Admin        password text, request AdminFileRequest
//                       9 KeepAwake    on bool?
//                       10 Run         command text, cwd text?
//                       11 Screen      view_only bool, monitor u32?
//                       12 Change      ChangeRequest
//                       13 Logs        limit u32
//                       14 ClearLogs
//                       15 AsAccount   account text, command AgentCommand (nested in place)
//     AdminFileRequest  0 Stat | 1 List | 2 Download | 3 Upload | 4 Change, as above
//     ChangeRequest     0 NewFolder path | 1 Move path, to | 2 Delete path
//                       3 Save path, content bytes, digest [32 bytes]?
//     ShellInput        0 Data bytes | 1 Resize cols u16, rows u16 | 2 Close
//     AgentReply        0 Info AgentInfo | 1 Exec ExecResult
//                       2 ShellStarted   program, session_id [16 bytes], detach_grace_secs u64
//                       3 ShellAttached  program, resumed_from u64, lost_bytes u64
//                       4 Stat FileStat | 5 List DirListing
//                       6 DownloadReady  path, size u64, offset u64
//                       7 UploadReady    path, offset u64
//                       8 UploadDone     path, size u64
//                       9 Error ErrorBody | 10 KeepAwake AwakeState
//                       11 RunStarted | 12 ScreenStarted | 13 Changed path
//                       14 Logs [LogFile] | 15 LogsCleared cleared [text], failed [text]
//
// Fixed-size byte arrays (session ids, digests) are their bytes without a length; byte
// strings are a length and the bytes, with no UTF-8 requirement. A body that does not decode
// (an unknown variant, a bool byte above 1, a text that is not UTF-8, an early end) fails.

#include "quorvel/proto/boxed.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/base/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The version of the agent protocol that `AgentRequest.version` carries; the app always
// writes it.
inline constexpr std::uint16_t AGENT_PROTOCOL_VERSION = 4;

// Identifies a terminal on its machine, so that a new stream can attach to it.
using ShellSessionId = std::array<std::uint8_t, 16>;
// A SHA-256 or BLAKE3 digest.
using Digest32 = std::array<std::uint8_t, 32>;

// A file upload, as a command of its own or inside `Admin`.
struct UploadRequest {
  // The destination: a file, or a folder that `name` is stored in.
  std::string path;
  std::string name;
  // Bytes of the whole file.
  std::uint64_t size = 0;
  // Not used by the agent.
  std::optional<std::uint32_t> mode;
  // An existing file at the destination may be replaced.
  bool overwrite = false;
  // Go on with the partial file of an earlier upload instead of starting anew.
  bool resume = false;

  friend bool operator==(const UploadRequest&, const UploadRequest&) = default;
};

struct StatRequest {
  std::string path;
  friend bool operator==(const StatRequest&, const StatRequest&) = default;
};

struct ListRequest {
  std::string path;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct DownloadRequest {
  std::string path;
  // Where in the file the download starts, in bytes.
  std::uint64_t offset = 0;
  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
};

// A change to the machine's files.
struct ChangeRequest {
  struct NewFolder {
    std::string path;
    friend bool operator==(const NewFolder&, const NewFolder&) = default;
  };
  struct Move {
    std::string path;
    std::string to;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Delete {
    std::string path;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Save {
    std::string path;
    std::vector<std::uint8_t> content;
    std::optional<Digest32> digest;
    friend bool operator==(const Save&, const Save&) = default;
  };

  std::variant<NewFolder, Move, Delete, Save> value;

  friend bool operator==(const ChangeRequest&, const ChangeRequest&) = default;
};

// The agent's word for a change in its texts: "new-folder", "move", "delete" or "save".
std::string_view change_word(const ChangeRequest& change);

// The file requests that run with administrator rights inside `AgentCommand::Admin`.
struct AdminFileRequest {
  using Stat = StatRequest;
  using List = ListRequest;
  using Download = DownloadRequest;
  using Upload = UploadRequest;
  using Change = ChangeRequest;

  std::variant<Stat, List, Download, Upload, Change> value;

  friend bool operator==(const AdminFileRequest&, const AdminFileRequest&) = default;
};

struct AgentCommand {
  struct Info {
    friend bool operator==(const Info&, const Info&) = default;
  };
  struct Exec {
    // The program and its arguments.
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    // 0 lets the agent take its default of 60 seconds.
    std::uint64_t timeout_ms = 0;
    // The output limit in bytes; 0 and anything above 4 MiB mean 4 MiB.
    std::uint64_t max_output = 0;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct Shell {
    // The terminal size; the agent takes each only in 1 to 1000.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    // The program to start; absent starts the machine's command interpreter.
    std::optional<std::vector<std::string>> argv;
    // The terminal type.
    std::optional<std::string> term;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  struct ShellAttach {
    // The `session_id` of the terminal's `ShellStarted`.
    ShellSessionId session{};
    // The position in the terminal's output from which the asking side wants to continue.
    std::uint64_t resume_from = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const ShellAttach&, const ShellAttach&) = default;
  };
  using Stat = StatRequest;
  using List = ListRequest;
  using Download = DownloadRequest;
  using Upload = UploadRequest;
  struct Admin {
    // The administrator password that the person gave.
    std::string password;
    AdminFileRequest request;
    friend bool operator==(const Admin&, const Admin&) = default;
  };
  struct KeepAwake {
    // Present sets the state; absent only asks for it.
    std::optional<bool> on;
    friend bool operator==(const KeepAwake&, const KeepAwake&) = default;
  };
  // The roles of the two fields belong to the agent's run service.
  struct Run {
    std::string command;
    std::optional<std::string> cwd;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Screen {
    bool view_only = false;
    std::optional<std::uint32_t> monitor;
    friend bool operator==(const Screen&, const Screen&) = default;
  };
  using Change = ChangeRequest;
  struct Logs {
    std::uint32_t limit = 0;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  struct ClearLogs {
    friend bool operator==(const ClearLogs&, const ClearLogs&) = default;
  };
  // Runs `command` under the account of the network named `account`.
  struct AsAccount {
    std::string account;
    Boxed<AgentCommand> command;
    friend bool operator==(const AsAccount&, const AsAccount&) = default;
  };

  std::variant<Info, Exec, Shell, ShellAttach, Stat, List, Download, Upload, Admin, KeepAwake, Run,
               Screen, Change, Logs, ClearLogs, AsAccount>
      value;

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// The permission that the agent requires before it runs `command`, or none. `AsAccount`
// needs exec whatever it carries; the nested command's own permission is decided when it
// runs.
std::optional<Permission> required_permission(const AgentCommand& command);

struct AgentRequest {
  std::uint16_t version = AGENT_PROTOCOL_VERSION;
  AgentCommand request;

  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// What the asking side writes on a terminal's stream, one frame each.
struct ShellInput {
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };

  std::variant<Data, Resize, Close> value;

  friend bool operator==(const ShellInput&, const ShellInput&) = default;
};

// How a machine reaches the internet.
enum class AdapterKind { Network, OtherVpn, Quorvel };
constexpr std::uint32_t variant_count(AdapterKind) {
  return 3;
}

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Network;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct AgentInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::uint16_t protocol_version = 0;
  std::optional<Report> run_as;
  std::optional<Adapter> internet;
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

struct ExecResult {
  // Absent when the program did not end with a code of its own.
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::vector<std::uint8_t> stdout;
  std::vector<std::uint8_t> stderr;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

enum class FileKind { File, Dir, Symlink, Other };
constexpr std::uint32_t variant_count(FileKind) {
  return 4;
}

struct FileStat {
  std::string path;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  // Milliseconds since 1970.
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::uint32_t> mode;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
  // The agent cut the list short.
  bool truncated = false;
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

// The codes of the agent's refusals and failures, shared by all commands.
enum class AgentErrorCode {
  UnsupportedVersion,
  InvalidRequest,
  SpawnFailed,
  Internal,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  Busy,
  IntegrityFailed,
  Io,
  Forbidden,
  AdminPassword,
  AdminUnavailable,
  Unavailable,
  // The file changed since the asking side read it.
  Changed,
};
constexpr std::uint32_t variant_count(AgentErrorCode) {
  return 15;
}

struct ErrorBody {
  AgentErrorCode code = AgentErrorCode::Internal;
  std::string message;

  // The general error, with this as its reason and the message as its one layer, so that a
  // caller can look at the code. Kinds: Busy is Busy, NotFound NotFound, AlreadyExists
  // AlreadyExists, PermissionDenied, Forbidden and AdminPassword PermissionDenied,
  // UnsupportedVersion Unsupported, InvalidRequest InvalidInput, IntegrityFailed InvalidData,
  // Io Io; the others Other.
  base::Error to_error() const;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct AwakeState {
  bool on = false;
  // Why the machine could not stay awake as asked.
  std::optional<std::string> problem;
  friend bool operator==(const AwakeState&, const AwakeState&) = default;
};

struct LogFile {
  std::string name;
  std::string path;
  // Bytes of the whole file.
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  // The end of the file.
  std::string text;
  friend bool operator==(const LogFile&, const LogFile&) = default;
};

// The longest a detached terminal is kept, whatever grace is asked: a century, which every
// clock of the tree can count.
inline constexpr std::chrono::seconds LONGEST_DETACH_GRACE = std::chrono::hours(24 * 365 * 100);

struct AgentReply {
  using Info = AgentInfo;
  using Exec = ExecResult;
  struct ShellStarted {
    // The program that runs in the terminal.
    std::string program;
    ShellSessionId session_id{};
    // How long the agent keeps the terminal after its stream breaks; a longer grace than
    // LONGEST_DETACH_GRACE is kept that long.
    std::uint64_t detach_grace_secs = 0;
    friend bool operator==(const ShellStarted&, const ShellStarted&) = default;
  };
  struct ShellAttached {
    std::string program;
    // Where in the output the agent resumes.
    std::uint64_t resumed_from = 0;
    // Output that the agent could no longer replay.
    std::uint64_t lost_bytes = 0;
    friend bool operator==(const ShellAttached&, const ShellAttached&) = default;
  };
  using Stat = FileStat;
  using List = DirListing;
  struct DownloadReady {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    friend bool operator==(const DownloadReady&, const DownloadReady&) = default;
  };
  struct UploadReady {
    std::string path;
    // Where the agent's partial file ends; the upload goes on from there.
    std::uint64_t offset = 0;
    friend bool operator==(const UploadReady&, const UploadReady&) = default;
  };
  struct UploadDone {
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const UploadDone&, const UploadDone&) = default;
  };
  using Error = ErrorBody;
  using KeepAwake = AwakeState;
  struct RunStarted {
    friend bool operator==(const RunStarted&, const RunStarted&) = default;
  };
  struct ScreenStarted {
    friend bool operator==(const ScreenStarted&, const ScreenStarted&) = default;
  };
  struct Changed {
    std::string path;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Logs {
    std::vector<LogFile> files;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  struct LogsCleared {
    // Names of the emptied logs.
    std::vector<std::string> cleared;
    // One text per log that could not be emptied.
    std::vector<std::string> failed;
    friend bool operator==(const LogsCleared&, const LogsCleared&) = default;
  };

  std::variant<Info, Exec, ShellStarted, ShellAttached, Stat, List, DownloadReady, UploadReady,
               UploadDone, Error, KeepAwake, RunStarted, ScreenStarted, Changed, Logs, LogsCleared>
      value;

  friend bool operator==(const AgentReply&, const AgentReply&) = default;
};

// Encoded and decoded by code compiled once, in agent_messages.cpp, rather than in every
// file that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const AgentRequest&);
extern template base::Result<void> decode_value(Reader&, AgentRequest&);
extern template base::Result<void> encode_value(Writer&, const AgentReply&);
extern template base::Result<void> decode_value(Reader&, AgentReply&);
extern template base::Result<void> encode_value(Writer&, const AgentCommand&);
extern template base::Result<void> decode_value(Reader&, AgentCommand&);

} // namespace quorvel::proto
