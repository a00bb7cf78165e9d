#pragma once
// The short texts that say what a peer asked for, for people reading the audit log and the
// agent's log: the description of a refused request, and the argument list that stands for a
// file change in `Exec` records. Arguments are quoted shell-style (proto's
// `shell_quote_args_app`); nothing parses these texts back.

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/bytes.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {

// Each argument quoted, joined with one space.
std::string join_shell_quoted_args(const std::vector<std::string>& args);

// ["quorvel", word, path...]: the contents of a save never appear.
std::vector<std::string> change_audit_argv(const proto::ChangeRequest& change);

// ["quorvel", "awake"] followed by "on" or "off" when the request sets the state.
std::vector<std::string> keep_awake_audit_argv(std::optional<bool> on);

// Appends each byte as two lower-case hexadecimal digits.
void push_hex_bytes(base::ByteView bytes, std::string& text);

// What `command` asks for, such as "exec ls -la", "shell resume [0a1b2c3d]" or
// "move a b as administrator". Not cut; callers cut it to their limit.
std::string describe_request(const proto::AgentCommand& command);

} // namespace quorvel::agent
