// A machine's log viewer against its real `quorveld run`: the last lines of its own log, and
// emptying them only for a device that may write there.

#include "log_viewer_fixture.h"

#include <fstream>

namespace quorvel::control::e2e {
namespace {

// Appends a known line to a running agent's log, then follows it through a viewer that fetches, is
// refused an emptying, empties and fetches again. The phone starts with the fixture's read bit
// 0x04; 0x0C keeps that bit and adds 0x08 for the second emptying. Nothing moves unless `settled`
// runs the loop: it stores a fetch's outcome in the viewer itself, but leaves an emptying's
// outcome for the test to take.
constexpr std::uint8_t READ_AND_WRITE = 0x0C;

class LogViewerTest : public LogViewerFixture {
protected:
  // Lets the loop run until the viewer's fetch and emptying ended, within a bounded real time.
  bool settled(desktop::LogViewer& viewer) {
    // 3000 rounds of 10 ms bound the wait at about 30 s of pauses.
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (viewer.fetch && viewer.fetch->slot->has_outcome()) {
        auto fetched = desktop::take_typed_outcome(viewer.fetch);
        // A fetch that works wipes an earlier error; a failed one leaves the files already held in
        // place.
        if (*fetched) {
          viewer.files = std::move(**fetched);
          viewer.error.reset();
        } else {
          viewer.error = fetched->error().message();
        }
      }
      if (!viewer.fetch && !viewer.clearing) {
        return true;
      }
      // Until the caller takes this outcome, a later call returns here even while a new fetch
      // still runs.
      if (viewer.clearing && viewer.clearing->slot->has_outcome()) {
        return true;
      }
      transport::testing::run(io_, pause(10ms));
    }
    return false;
  }
  // The pointer leads into `viewer.files`, so look the log up again after a fetch replaces them.
  static const proto::LogFile* log_named(const desktop::LogViewer& viewer, std::string_view name) {
    for (const proto::LogFile& file : viewer.files) {
      if (file.name == name) {
        return &file;
      }
    }
    return nullptr;
  }
};

TEST_F(LogViewerTest, TheViewerFetchesTheAgentsLastLinesAndEmptiesThemOnlyWithWrite) {
  const ReadingPhone reading = phone_reading_a_machine();
  ASSERT_NE(reading.phone, nullptr);
  TestDevice* admin = reading.admin;
  Machine* machine = reading.machine;
  Member* phone = reading.phone;
  auto allowed =
      ask_agent_when_allowed(*phone, *machine, proto::AgentCommand{proto::AgentCommand::Logs{1}});
  ASSERT_TRUE(allowed) << allowed.error().chain_text();
  {
    // The inner block closes the stream, which writes the line out before the viewer asks for it.
    std::ofstream log(machine->state / "logs" / "agent.log", std::ios::app);
    log << "the last words of the test\n";
  }

  desktop::LogViewer viewer =
      desktop::open_machine_log_viewer(reach(*phone), "nas", machine->id, false);
  ASSERT_TRUE(settled(viewer));
  ASSERT_FALSE(viewer.error) << *viewer.error;
  const proto::LogFile* agent_log = log_named(viewer, "agent");
  ASSERT_NE(agent_log, nullptr);
  EXPECT_NE(agent_log->text.find("the last words of the test\n"), std::string::npos)
      << agent_log->text;

  // Without the write permission the machine refuses to empty them, and nothing is emptied.
  desktop::start_log_clear(viewer);
  ASSERT_TRUE(settled(viewer));
  auto refused = desktop::take_typed_outcome(viewer.clearing);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_FALSE(refused->error().message().empty());

  add_rule(*admin, "phone", "nas", READ_AND_WRITE);
  ASSERT_TRUE(allows(*machine, *phone, READ_AND_WRITE)) << machine->agent->log();
  desktop::start_log_clear(viewer);
  ASSERT_TRUE(settled(viewer));
  auto emptied = desktop::take_typed_outcome(viewer.clearing);
  ASSERT_TRUE(emptied && *emptied) << (emptied ? emptied->error().chain_text() : "none");
  EXPECT_TRUE((*emptied)->failed.empty());
  EXPECT_NE(std::ranges::find((*emptied)->cleared, "agent"), (*emptied)->cleared.end());

  desktop::start_log_fetch(viewer);
  ASSERT_TRUE(settled(viewer));
  agent_log = log_named(viewer, "agent");
  ASSERT_NE(agent_log, nullptr);
  // Looks for the line, not for an empty log, as the running agent may have written since.
  EXPECT_EQ(agent_log->text.find("the last words of the test"), std::string::npos);
}

} // namespace
} // namespace quorvel::control::e2e
