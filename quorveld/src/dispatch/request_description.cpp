#include "quorvel/agent/dispatch/request_description.h"

#include "quorvel/proto/audit_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <span>

namespace quorvel::agent {
namespace {

std::string change_text(const proto::ChangeRequest& change) {
  std::vector<std::string> argv = change_audit_argv(change);
  argv.erase(argv.begin());
  return join_shell_quoted_args(argv);
}

std::string describe_admin(const proto::AdminFileRequest& request) {
  using Admin = proto::AdminFileRequest;
  const std::string equivalent =
      std::visit(base::Overloaded{
                     [](const Admin::Stat& stat) { return "stat " + stat.path; },
                     [](const Admin::List& list) { return "list " + list.path; },
                     [](const Admin::Download& download) { return "download " + download.path; },
                     [](const Admin::Upload& upload) { return "upload " + upload.path; },
                     [](const Admin::Change& change) { return change_text(change); },
                 },
                 request.value);
  return equivalent + " as administrator";
}

} // namespace

std::string join_shell_quoted_args(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(proto::shell_quote_args_app(args), " "));
}

std::vector<std::string> change_audit_argv(const proto::ChangeRequest& change) {
  using Change = proto::ChangeRequest;
  std::vector<std::string> argv{"quorvel", std::string(proto::change_word(change))};
  std::visit(base::Overloaded{
                 [&](const Change::NewFolder& folder) { argv.push_back(folder.path); },
                 [&](const Change::Move& move) {
                   argv.push_back(move.path);
                   argv.push_back(move.to);
                 },
                 [&](const Change::Delete& deleted) { argv.push_back(deleted.path); },
                 [&](const Change::Save& save) { argv.push_back(save.path); },
             },
             change.value);
  return argv;
}

std::vector<std::string> keep_awake_audit_argv(std::optional<bool> on) {
  std::vector<std::string> argv{"quorvel", "awake"};
  if (on) {
    argv.emplace_back(*on ? "on" : "off");
  }
  return argv;
}

void push_hex_bytes(base::ByteView bytes, std::string& text) {
  text += base::to_hex(bytes);
}

std::string describe_request(const proto::AgentCommand& command) {
  using Command = proto::AgentCommand;
  return std::visit(
      base::Overloaded{
          [](const Command::Info&) -> std::string { return "info"; },
          [](const Command::Exec& exec) { return "exec " + join_shell_quoted_args(exec.argv); },
          [](const Command::Shell& shell) -> std::string {
            if (!shell.argv) {
              return "shell";
            }
            return "shell " + join_shell_quoted_args(*shell.argv);
          },
          [](const Command::ShellAttach& attach) {
            std::string text = "shell resume [";
            push_hex_bytes(std::span(attach.session).first(4), text);
            return text + "]";
          },
          [](const Command::Stat& stat) { return "stat " + stat.path; },
          [](const Command::List& list) { return "list " + list.path; },
          [](const Command::Download& download) { return "download " + download.path; },
          [](const Command::Upload& upload) { return "upload " + upload.path; },
          [](const Command::Admin& admin) { return describe_admin(admin.request); },
          [](const Command::KeepAwake& awake) {
            return join_shell_quoted_args(keep_awake_audit_argv(awake.on));
          },
          [](const Command::Run& run) { return "run " + run.command; },
          [](const Command::Screen& screen) -> std::string {
            return screen.view_only ? "screen view-only" : "screen";
          },
          [](const Command::Change& change) { return change_text(change); },
          [](const Command::Logs&) -> std::string { return "logs"; },
          [](const Command::ClearLogs&) -> std::string { return "logs --clear"; },
          [](const Command::AsAccount& as_account) {
            return describe_request(*as_account.command);
          },
      },
      command.value);
}

} // namespace quorvel::agent
