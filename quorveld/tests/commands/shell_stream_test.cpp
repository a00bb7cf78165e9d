// Shells on real pseudo-terminals through a real agent stream: what a peer whose connection
// broke while its program printed more than a session keeps gets when it re-attaches, and the
// reaper ending the session of an owner who never comes back.

#include "../agent_fixture.h"
#include "process_scan.h"

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/dispatch/command_services.h"
#include "quorvel/agent/terminal_sessions/sessions.h"

#include "quorvel/mesh/agent_client/shell/remote_shell.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AuditEvent;
using proto::ShellOutput;
using transport::testing::run;
using namespace std::chrono_literals;

// Lines the program prints: over three times what a session keeps.
constexpr int PRINTED_LINES = 500000;

// What `seq 1 PRINTED_LINES` shows on a terminal, which ends each line with CR LF.
std::string printed_lines() {
  std::string text;
  for (int line = 1; line <= PRINTED_LINES; ++line) {
    text += std::to_string(line);
    text += "\r\n";
  }
  return text;
}

class ShellStreamTest : public testing::AgentFixture {
protected:
  ShellStreamTest() {
    CommandContext context;
    context.blocking = &pool_;
    start_agent({}, command_services(std::move(context)));
    agent_.trust->set_trust_control({{device_key_.id(), proto::ALL_PERMISSIONS}});
    // The shell's program: its id on the first line, then the lines, then it waits.
    std::ofstream(program_) << "#!/bin/sh\necho $$\nseq 1 " << PRINTED_LINES
                            << "\nexec sleep 600\n";
    ::chmod(program_.c_str(), 0755);
  }

  // The output of `stream` until it holds `size` bytes or, with `until`, that text.
  std::string read_output(mesh::AgentStream& stream, std::size_t size,
                          std::string_view until = {}) {
    std::string output;
    while (output.size() < size && (until.empty() || output.find(until) == std::string::npos)) {
      auto next = run(io_, proto::receive_typed_message<ShellOutput>(stream.recv));
      if (!next || !*next) {
        ADD_FAILURE() << "the output ended after " << output.size() << " bytes";
        break;
      }
      const auto* data = std::get_if<ShellOutput::Data>(&(*next)->value);
      if (data == nullptr) {
        ADD_FAILURE() << "the program ended";
        break;
      }
      output.append(data->bytes.begin(), data->bytes.end());
    }
    return output;
  }

  base::testing::TempFolder scratch_;
  const std::filesystem::path program_ = scratch_.path() / "print-lines";
};

TEST_F(ShellStreamTest, AReattachingPeerGetsTheKeptTailAndHowMuchWasLostThenTheReaperEndsIt) {
  auto started = run(io_, mesh::start_shell_session(
                              target(), mesh::ShellOptions{program_.string(), {}, 80, 24, {}}));
  ASSERT_TRUE(started && *started) << (started ? started->error().chain_text() : "hung");
  mesh::StartedShell shell = std::move(**started);
  // The peer shows the first line, then its connection breaks.
  const std::string first = read_output(shell.stream, KEPT_OUTPUT_LIMIT, "\r\n");
  const std::string id_line = first.substr(0, first.find("\r\n") + 2);
  const long pid = std::stol(id_line);
  shell.connection.close(1, "cut");

  const std::string everything = id_line + printed_lines();
  std::shared_ptr<Session> session =
      agent_.sessions->find_session_of_peer(shell.session_id, device_key_.id());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(run_until([&] {
    return !session->is_attached() && session->output_window().end == everything.size();
  })) << "kept up to "
      << session->output_window().end << " of " << everything.size();

  auto attached =
      run(io_, mesh::attach_shell_session(target(), shell.session_id, id_line.size(), 80, 24));
  ASSERT_TRUE(attached);
  auto* resumed = std::get_if<mesh::AttachOutcome::Attached>(&attached->value);
  ASSERT_NE(resumed, nullptr);
  const std::uint64_t kept_from = everything.size() - KEPT_OUTPUT_LIMIT;
  EXPECT_EQ(resumed->resumed_from, kept_from);
  EXPECT_EQ(resumed->lost_bytes, kept_from - id_line.size());
  const std::string kept = read_output(resumed->stream, KEPT_OUTPUT_LIMIT);
  EXPECT_TRUE(kept == everything.substr(kept_from)) << "the kept output differs";

  // Cut again and never back: after the grace the reaper ends the program.
  resumed->connection.close(1, "cut");
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }, 30s));
  EXPECT_TRUE(testing::process_ends(pid));
  const auto ends = audit_events<AuditEvent::ShellEnd>();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].reason, "expired");
}

} // namespace
} // namespace quorvel::agent
