/*
 * Turns a failed file operation into a title, a hint and a kind that a person can act on. An error
 * that carries the agent's own reply is explained by its code, the operation and sometimes words
 * in its message; one without it is explained by phrases in its chain text. Where neither yields
 * something more specific, the raw text is shown with its first letter capitalized.
 */
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/agent_client/agent_request.h"

#include "quorvel/proto/agent_messages.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace quorvel::desktop::files {

namespace {

using Code = proto::AgentErrorCode;
using Kind = FileErrorKind;
using Op = FileOperation;

// Case counts, so the phrases looked for below must be spelled exactly as the messages spell them.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The hint stays empty, since nothing is known beyond the message itself.
FileErrorText fallback(std::string_view text) {
  return {kit::capitalize_first_letter(text), {}, Kind::Other};
}

// The folders that macOS guards from processes the person has not allowed.
constexpr std::array<std::string_view, 5> MAC_GUARDED_FOLDERS = {"/Users", "/Volumes", "/Library",
                                                                 "/System", "/private"};

// A plain prefix test on the path as the agent reports it.
bool under_mac_privacy(std::string_view path) {
  for (std::string_view prefix : MAC_GUARDED_FOLDERS) {
    if (path.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// The verb fills the gap in "do not let you … files on", so browsing counts as reading and
// changing as writing.
std::string_view verb_of(Op operation) {
  switch (operation) {
  case Op::Browse:
  case Op::Read:
    return "read";
  case Op::Write:
  case Op::Change:
    return "write";
  }
  return "read";
}

// Separates refusals that administrator rights may overcome from two that get other advice: macOS
// privacy and Quorvel's own files.
FileErrorText permission_denied(const proto::ErrorBody& body, Op operation,
                                std::string_view machine, std::string_view path) {
  // Both signs are needed. "Operation not permitted" under "/Users/Shared" gives the macOS advice,
  // while the same message under "/etc" goes on to the switch. The test comes first because the
  // answers below suggest opening the folder as administrator, which does not replace the macOS
  // permission.
  if (contains(body.message, "Operation not permitted") && under_mac_privacy(path)) {
    return {fmt::format("macOS does not let Quorvel into this folder on {}", machine),
            fmt::format("Somebody at {} has to allow it once: in Quorvel there, under Network, "
                        "This computer, Remote access, choose “Allow all folders”. An "
                        "administrator password does not replace this.",
                        machine),
            Kind::MacPrivacy};
  }
  switch (operation) {
  case Op::Browse:
    return {"No permission to open this folder",
            fmt::format("The system account Quorvel uses on {} may not read {}.", machine, path),
            Kind::NoPermission};
  case Op::Read:
    return {fmt::format("The system account Quorvel uses on {} may not read this file", machine),
            "Open the folder as administrator, then retry.", Kind::NoPermission};
  case Op::Write:
    return {fmt::format("The system account Quorvel uses on {} may not write to {}", machine, path),
            "Open the folder as administrator, then retry. Or choose another folder.",
            Kind::NoPermission};
  case Op::Change:
    // Given the kind Other rather than NoPermission, and no advice to retry as administrator.
    if (contains(body.message, "holds Quorvel's own")) {
      return {"Quorvel keeps its own keys and settings there",
              "Changing it from another device could lock you out or let somebody in.",
              Kind::Other};
    }
    return {fmt::format("The system account Quorvel uses on {} may not change this", machine),
            "Open the folder as administrator, then try again.", Kind::NoPermission};
  }
  // Reached only by an operation value outside the enum, since each case above returns.
  return fallback(body.message);
}

// For a write the path names the target folder, so the title speaks of the folder; for a read or a
// change the path itself goes into the hint.
FileErrorText not_found(Op operation, std::string_view machine, std::string_view path) {
  switch (operation) {
  case Op::Browse:
    return {
        fmt::format("There is no folder {}", path),
        fmt::format("It may have been moved or deleted on {}, or the path has a typo.", machine),
        Kind::Gone};
  case Op::Read:
    return {fmt::format("The file is no longer on {}", machine), std::string(path), Kind::Gone};
  case Op::Write:
    return {fmt::format("The folder {} is no longer on {}", path, machine), {}, Kind::Gone};
  case Op::Change:
    return {fmt::format("It is no longer on {}", machine), std::string(path), Kind::Gone};
  }
  return {};
}

// The agent's refusal; none where its code and the operation call for the fallback.
std::optional<FileErrorText> explain_refusal(const proto::ErrorBody& body, Op operation,
                                             std::string_view machine, std::string_view path) {
  switch (body.code) {
  case Code::UnsupportedVersion:
    return FileErrorText{fmt::format("{} runs another version of Quorvel", machine),
                         "Update Quorvel there and here.", Kind::Other};
  case Code::InvalidRequest:
    // The code alone is too broad, so the message has to confirm that a folder was asked for.
    // Other invalid requests show the agent's own words.
    if (operation == Op::Read && contains(body.message, "not a regular file")) {
      return FileErrorText{"Only files can be downloaded, not folders", std::string(path),
                           Kind::Other};
    }
    return std::nullopt;
  case Code::NotFound:
    return not_found(operation, machine, path);
  case Code::AlreadyExists:
    // Only a change, such as one that gives something a new name, gets this text; for other
    // operations the agent's message is shown.
    if (operation == Op::Change) {
      return FileErrorText{"There is already something with this name", {}, Kind::Other};
    }
    return std::nullopt;
  case Code::PermissionDenied:
    return permission_denied(body, operation, machine, path);
  case Code::Busy:
    return FileErrorText{fmt::format("{} is busy with other transfers", machine),
                         "Retry when they are finished.", Kind::Other};
  case Code::Forbidden:
    // One code covers two refusals. Words about the shell permission mean administrator access was
    // refused; otherwise the network's access rules forbid the operation itself, as in "do not let
    // you write files on nas".
    if (contains(body.message, "shell permission")) {
      return FileErrorText{fmt::format("You may not be administrator on {}", machine),
                           "It takes the shell permission. Ask an admin of your network for it.",
                           Kind::AdminNotPossible};
    }
    return FileErrorText{
        fmt::format("The access rules do not let you {} files on {}", verb_of(operation), machine),
        "Ask an admin of your network for access.", Kind::NotAllowed};
  case Code::AdminPassword:
    return FileErrorText{fmt::format("{} did not accept the administrator password", machine),
                         "Open the folder as administrator again, then retry.",
                         Kind::AdminPasswordRejected};
  case Code::AdminUnavailable:
    // The agent's reason becomes the hint as a sentence: "sudo is missing" turns into "Sudo is
    // missing."
    return FileErrorText{fmt::format("No administrator rights on {}", machine),
                         fmt::format("{}.", kit::capitalize_first_letter(body.message)),
                         Kind::AdminNotPossible};
  // Listed one by one without a default, so a compiler that checks switches over enums can point
  // out a newly added code. Their messages are shown as they are.
  case Code::SpawnFailed:
  case Code::Internal:
  case Code::IntegrityFailed:
  case Code::Io:
  case Code::Unavailable:
  case Code::Changed:
    return std::nullopt;
  }
  return std::nullopt;
}

// A failure of the connection or of the client, by the words the clients put into its chain;
// the first match wins.
FileErrorText explain_transport(std::string_view chain, std::string_view machine) {
  if (contains(chain, "unauthorized") || contains(chain, "refused this device")) {
    return {fmt::format("{} does not accept this device", machine),
            fmt::format("Join its network, or run `quorveld trust` with this device's ID on {}.",
                        machine),
            Kind::NotAllowed};
  }
  // Tested before the general too-old text, so a chain that holds both keeps the kind
  // AdminNotPossible.
  if (contains(chain, mesh::AGENT_TOO_OLD_FOR_ADMIN_TEXT)) {
    return {fmt::format("Quorvel on {} is too old to open files as administrator", machine),
            "Update Quorvel there, then try again.", Kind::AdminNotPossible};
  }
  if (contains(chain, mesh::AGENT_TOO_OLD_TEXT)) {
    return {fmt::format("Quorvel on {} is too old for this", machine),
            fmt::format("Update Quorvel on {}, then try again.", machine), Kind::Other};
  }
  // Comes before the connection phrases, so a stalled transfer whose chain also mentions
  // connecting is still told that a retry continues.
  if (contains(chain, "no progress for")) {
    return {fmt::format("{} stopped answering", machine), "Retry continues from where it stopped.",
            Kind::Unreachable};
  }
  if (contains(chain, "connecting to") || contains(chain, "closed the connection") ||
      contains(chain, "opening stream")) {
    return {fmt::format("{} is not answering", machine),
            "Check that it is switched on and connected to the internet, then try again.",
            Kind::Unreachable};
  }
  // An unknown chain is shown whole, which may read roughly but keeps its details.
  return fallback(chain);
}

} // namespace

FileErrorText explain_file_error(const base::Error& error, FileOperation operation,
                                 std::string_view machine, std::string_view path) {
  // The typed reply is looked up first, because its code is firmer ground than words in a text.
  // Once it is found, the chain is not searched, even if the refusal has no text of its own.
  if (const auto* body = error.reason<proto::ErrorBody>()) {
    if (auto explained = explain_refusal(*body, operation, machine, path)) {
      return std::move(*explained);
    }
    return fallback(body->message);
  }
  // Without a reply from the agent, the operation and the path play no part in the wording.
  return explain_transport(error.chain_text(), machine);
}

} // namespace quorvel::desktop::files
