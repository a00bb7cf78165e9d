// Failed file requests told to people: every agent refusal by code and operation, the
// connection's and the clients' failures by the words in their chain, and the fallbacks.

#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/proto/agent_messages.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::desktop::files {

// GoogleTest finds this function through the namespace of its argument, so it stands outside the
// unnamed namespace below, where that lookup would miss it. The kind is printed as its number.
void PrintTo(const FileErrorText& text, std::ostream* out) {
  *out << '{' << text.title << " | " << text.detail << " | " << static_cast<int>(text.kind) << '}';
}

namespace {

using Code = proto::AgentErrorCode;
using Kind = FileErrorKind;
using Op = FileOperation;

// The name the expected texts contain. It is passed in by the caller and does not come from the
// error.
constexpr std::string_view MACHINE = "office-pc";

struct RefusalCase {
  const char* name;
  // The code is looked at together with the operation and, for some codes, the message or the
  // path.
  Code code;
  // The agent's own words. They choose the text where the code covers several causes: a forbidden
  // request that mentions the shell permission is about the administrator, any other in these
  // cases is about the access rules. Without a text for the case they become the title, with the
  // first letter in upper case.
  std::string message;
  // The same code can read differently for each operation. NotFound speaks of a missing folder
  // when browsing, of the file when reading, of the destination when writing, and just of "it"
  // when changing something.
  Op operation;
  // The path of the request, which can differ from one named in the message. Some texts show it in
  // the title or the detail, and it also decides whether the macOS explanation applies.
  std::string path;
  // The kind is compared along with both texts, so a right sentence with the wrong kind still
  // fails.
  FileErrorText want;
};

TEST(FileErrorTexts, AnAgentRefusalReadsByItsCodeAndTheOperation) {
  const std::string mac_detail =
      "Somebody at office-pc has to allow it once: in Quorvel there, under Network, This "
      "computer, Remote access, choose “Allow all folders”. An administrator password does not "
      "replace this.";
  // The cases for guarded macOS folders share this one answer, because it depends on neither the
  // operation nor the exact path.
  const FileErrorText mac{"macOS does not let Quorvel into this folder on office-pc", mac_detail,
                          Kind::MacPrivacy};
  // These words alone are not enough: with the path "/home/x" the same refusal is an ordinary lack
  // of permission. The request's path must also begin like a guarded folder. That is a plain
  // comparison of beginnings, so "/Users2/a" counts as guarded, while "/Use" is shorter than the
  // prefix and does not.
  const std::string not_permitted = "/Users/ann/Desktop: Operation not permitted";
  // Several cases come in pairs that differ in one input. "not a regular file" has its own text
  // when reading but falls back to the agent's words when changing, and a taken name has one when
  // changing but not when writing. In the fallback "ßtop" becomes "SStop", so the first letter is
  // a whole character that may grow to two, and an empty message gives an empty title without
  // failing.
  const std::vector<RefusalCase> cases = {
      {"another version",
       Code::UnsupportedVersion,
       "version 9",
       Op::Browse,
       "/srv",
       {"office-pc runs another version of Quorvel", "Update Quorvel there and here.",
        Kind::Other}},
      {"a folder downloaded",
       Code::InvalidRequest,
       "/srv is not a regular file (directories are not transferred yet)",
       Op::Read,
       "/srv",
       {"Only files can be downloaded, not folders", "/srv", Kind::Other}},
      {"not a regular file while changing falls back",
       Code::InvalidRequest,
       "not a regular file",
       Op::Change,
       "/srv",
       {"Not a regular file", "", Kind::Other}},
      {"no folder",
       Code::NotFound,
       "no such folder",
       Op::Browse,
       "/srv/gone",
       {"There is no folder /srv/gone",
        "It may have been moved or deleted on office-pc, or the path has a typo.", Kind::Gone}},
      {"no file",
       Code::NotFound,
       "gone",
       Op::Read,
       "/srv/a.txt",
       {"The file is no longer on office-pc", "/srv/a.txt", Kind::Gone}},
      {"no destination folder",
       Code::NotFound,
       "gone",
       Op::Write,
       "/srv/in",
       {"The folder /srv/in is no longer on office-pc", "", Kind::Gone}},
      {"nothing to change",
       Code::NotFound,
       "gone",
       Op::Change,
       "/srv/a.txt",
       {"It is no longer on office-pc", "/srv/a.txt", Kind::Gone}},
      {"name taken",
       Code::AlreadyExists,
       "/srv/a already exists",
       Op::Change,
       "/srv/a",
       {"There is already something with this name", "", Kind::Other}},
      {"name taken while uploading falls back",
       Code::AlreadyExists,
       "/srv/a already exists",
       Op::Write,
       "/srv",
       {"/srv/a already exists", "", Kind::Other}},
      {"macOS privacy while browsing", Code::PermissionDenied, not_permitted, Op::Browse,
       "/Users/ann/Desktop", mac},
      {"macOS privacy while reading", Code::PermissionDenied, not_permitted, Op::Read,
       "/Volumes/usb/a", mac},
      {"macOS privacy while writing", Code::PermissionDenied, not_permitted, Op::Write,
       "/Library/x", mac},
      {"macOS privacy while changing", Code::PermissionDenied, not_permitted, Op::Change,
       "/private/tmp/x", mac},
      {"the guarded prefix is only a prefix", Code::PermissionDenied, not_permitted, Op::Read,
       "/Users2/a", mac},
      {"a short path is never guarded",
       Code::PermissionDenied,
       not_permitted,
       Op::Read,
       "/Use",
       {"The system account Quorvel uses on office-pc may not read this file",
        "Open the folder as administrator, then retry.", Kind::NoPermission}},
      {"no permission to browse",
       Code::PermissionDenied,
       "/home/x: Operation not permitted",
       Op::Browse,
       "/home/x",
       {"No permission to open this folder",
        "The system account Quorvel uses on office-pc may not read /home/x.", Kind::NoPermission}},
      {"no permission to read",
       Code::PermissionDenied,
       "denied",
       Op::Read,
       "/home/x/a",
       {"The system account Quorvel uses on office-pc may not read this file",
        "Open the folder as administrator, then retry.", Kind::NoPermission}},
      {"no permission to write",
       Code::PermissionDenied,
       "denied",
       Op::Write,
       "/home/x",
       {"The system account Quorvel uses on office-pc may not write to /home/x",
        "Open the folder as administrator, then retry. Or choose another folder.",
        Kind::NoPermission}},
      {"the agent's own folder",
       Code::PermissionDenied,
       "/var/lib/quorveld holds Quorvel's own keys and settings; it is not available here",
       Op::Change,
       "/var/lib/quorveld",
       {"Quorvel keeps its own keys and settings there",
        "Changing it from another device could lock you out or let somebody in.", Kind::Other}},
      {"no permission to change",
       Code::PermissionDenied,
       "denied",
       Op::Change,
       "/home/x",
       {"The system account Quorvel uses on office-pc may not change this",
        "Open the folder as administrator, then try again.", Kind::NoPermission}},
      {"busy",
       Code::Busy,
       "busy",
       Op::Write,
       "/srv",
       {"office-pc is busy with other transfers", "Retry when they are finished.", Kind::Other}},
      {"no shell permission for the administrator",
       Code::Forbidden,
       "opening files as the administrator takes the shell permission",
       Op::Browse,
       "C:\\",
       {"You may not be administrator on office-pc",
        "It takes the shell permission. Ask an admin of your network for it.",
        Kind::AdminNotPossible}},
      {"rules refuse browsing",
       Code::Forbidden,
       "no",
       Op::Browse,
       "/srv",
       {"The access rules do not let you read files on office-pc",
        "Ask an admin of your network for access.", Kind::NotAllowed}},
      {"rules refuse reading",
       Code::Forbidden,
       "no",
       Op::Read,
       "/srv/a",
       {"The access rules do not let you read files on office-pc",
        "Ask an admin of your network for access.", Kind::NotAllowed}},
      {"rules refuse writing",
       Code::Forbidden,
       "no",
       Op::Write,
       "/srv",
       {"The access rules do not let you write files on office-pc",
        "Ask an admin of your network for access.", Kind::NotAllowed}},
      {"rules refuse changing",
       Code::Forbidden,
       "no",
       Op::Change,
       "/srv/a",
       {"The access rules do not let you write files on office-pc",
        "Ask an admin of your network for access.", Kind::NotAllowed}},
      {"wrong password",
       Code::AdminPassword,
       "wrong password",
       Op::Browse,
       "C:\\",
       {"office-pc did not accept the administrator password",
        "Open the folder as administrator again, then retry.", Kind::AdminPasswordRejected}},
      {"already the administrator",
       Code::AdminUnavailable,
       "quorvel already has administrator rights on this machine",
       Op::Browse,
       "C:\\",
       {"No administrator rights on office-pc",
        "Quorvel already has administrator rights on this machine.", Kind::AdminNotPossible}},
      {"a code without words of its own",
       Code::Io,
       "disk on fire",
       Op::Read,
       "/a",
       {"Disk on fire", "", Kind::Other}},
      {"an integrity failure",
       Code::IntegrityFailed,
       "hash mismatch",
       Op::Write,
       "/a",
       {"Hash mismatch", "", Kind::Other}},
      {"the first letter in its full upper case",
       Code::Internal,
       "ßtop",
       Op::Read,
       "/a",
       {"SStop", "", Kind::Other}},
      {"an empty message", Code::Unavailable, "", Op::Change, "/a", {"", "", Kind::Other}},
  };
  for (const RefusalCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Goes through the conversion of the agent's error message, so the code has to survive inside
    // the general error for the texts to be chosen.
    const base::Error plain = proto::ErrorBody{each.code, each.message}.to_error();
    EXPECT_EQ(explain_file_error(plain, each.operation, MACHINE, each.path), each.want);
    // The clients may wrap the refusal in their own words; the refusal still decides.
    const base::Error wrapped = plain.context("listing {}", each.path).context("connecting to x");
    EXPECT_EQ(explain_file_error(wrapped, each.operation, MACHINE, each.path), each.want);
  }
}

// These errors carry no agent code, only words, so the case needs neither a code nor a path of its
// own.
struct ChainCase {
  const char* name;
  base::Error error;
  FileErrorText want;
};

TEST(FileErrorTexts, AConnectionOrClientFailureReadsByTheWordsInItsChain) {
  // Shared by the failures in which the machine answered but turned this device away; the remedy
  // is to be let in, not to try again.
  const FileErrorText not_accepted{
      "office-pc does not accept this device",
      "Join its network, or run `quorveld trust` with this device's ID on office-pc.",
      Kind::NotAllowed};
  // Shared by the failures to connect, by a connection closed without a refusal, and by a stream
  // that could not be opened.
  const FileErrorText not_answering{
      "office-pc is not answering",
      "Check that it is switched on and connected to the internet, then try again.",
      Kind::Unreachable};
  // The order in which the words are tried matters. "unauthorized" has to win over both the closed
  // connection and "connecting to", which the same chains also contain, and the administrator's
  // "too old" over the general one. Contexts stand in front, so "early eof" within "reading
  // response" gives "Reading response: early eof". Case counts: "Opening Stream" is not taken for
  // "opening stream".
  const std::vector<ChainCase> cases = {
      {"closed as unauthorized",
       base::Error("agent closed the connection: closed by the other endpoint: unauthorized "
                   "(code 403)"),
       not_accepted},
      {"refused by the download",
       base::Error("agent refused this device (join its network, or have it run `quorveld "
                   "trust`)"),
       not_accepted},
      {"refused while connecting is a refusal first",
       base::Error("unauthorized").context("connecting to 1f2e"), not_accepted},
      {"too old for the administrator",
       base::Error("the agent is too old to open files as the administrator"),
       {"Quorvel on office-pc is too old to open files as administrator",
        "Update Quorvel there, then try again.", Kind::AdminNotPossible}},
      {"too old for the request",
       base::Error("the agent is too old for this; update Quorvel there"),
       {"Quorvel on office-pc is too old for this", "Update Quorvel on office-pc, then try again.",
        Kind::Other}},
      {"no progress",
       base::Error("no progress for 300s; giving up"),
       {"office-pc stopped answering", "Retry continues from where it stopped.",
        Kind::Unreachable}},
      {"cannot connect", base::Error("timed out connecting to 1f2e"), not_answering},
      {"the connection closed",
       base::Error("agent closed the connection: closed by the other endpoint: idle (code 0)"),
       not_answering},
      {"no stream", base::Error("stream limit").context("opening stream"), not_answering},
      {"nothing known keeps the whole chain",
       base::Error("early eof").context("reading response"),
       {"Reading response: early eof", "", Kind::Other}},
      {"the words are matched with their case",
       base::Error("Opening Stream"),
       {"Opening Stream", "", Kind::Other}},
  };
  for (const ChainCase& each : cases) {
    SCOPED_TRACE(each.name);
    // A failure below the level of requests reads the same whatever was being done, so each case
    // has to give one text for all four operations.
    for (Op operation : {Op::Browse, Op::Read, Op::Write, Op::Change}) {
      EXPECT_EQ(explain_file_error(each.error, operation, MACHINE, "/srv"), each.want);
    }
  }
}

} // namespace
} // namespace quorvel::desktop::files
