// The app's transfer list and change batches against a real `quorveld run` whose home holds
// known files, reached by a member's device the way the Files page reaches it: three transfers
// move data at a time, an upload lands whole, Keep both writes a numbered name, a cancelled
// download keeps its partial file until it is removed, the agent's refusal of the administrator
// reads as the page words it, and a batch of moves whose second fails names what was not done.

#include "running_agent_fixture.h"

#include "quorvel/desktop/files/changes/change_batch.h"
#include "quorvel/desktop/files/paths/file_error_text.h"
#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_panel.h"
#include "quorvel/desktop/files/transfers/transfer_row_texts.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/agent_client/files/download.h"
#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/blake3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::TransferDirection;
using desktop::TransferRequest;
using desktop::TransferState;
using desktop::TransferStatus;

constexpr std::uint8_t SHELL = 0x02;
constexpr std::uint8_t READ_AND_WRITE = 0x0c;

proto::Digest32 hash_of(base::ByteView bytes) {
  auto hasher = crypto::Blake3::hasher();
  hasher.update(bytes);
  return hasher.finalize();
}

// The file's bytes; none when it cannot be read.
base::Bytes bytes_of(const fs::path& path) {
  auto read = sys::read_file(path);
  return read ? std::move(*read) : base::Bytes{};
}

std::optional<proto::Digest32> hash_of_file(const fs::path& path) {
  auto read = sys::read_file(path);
  if (!read) {
    return std::nullopt;
  }
  return hash_of(*read);
}

class FilesTransfersOnAgent : public RunningAgentTest {
protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    // The suite's tests share one control plane: each makes a network of its own.
    static int networks = 0;
    const std::string network = fmt::format("files-{}", ++networks);
    admin_ = network_with_admin_laptop(network);
    ASSERT_NE(admin_, nullptr);
    machine_ = serving_machine(network, "nas");
    ASSERT_NE(machine_, nullptr);
    const std::optional<std::string> ticket = command({"key", "create", network});
    ASSERT_TRUE(ticket);
    phone_ = joined(*ticket, "phone");
    ASSERT_NE(phone_, nullptr);
    add_rule(*admin_, "phone", "nas", READ_AND_WRITE);
    ASSERT_TRUE(allows(*machine_, *phone_, READ_AND_WRITE)) << machine_->agent->log();
    ASSERT_TRUE(finds(*phone_, *machine_));
    auto answered = ask_agent_when_allowed(*phone_, *machine_,
                                           proto::AgentCommand{proto::AgentCommand::Info{}});
    ASSERT_TRUE(answered) << answered.error().chain_text();
    list_.emplace(desktop::TransferRuntime{phone_->node, *phone_->key, [] {
                                           }});
  }

  void TearDown() override {
    // Its aborted runs end while the loop closes the phone's node.
    list_.reset();
    RunningAgentTest::TearDown();
  }

  // A file of the machine's home with `size` bytes of seed `seed`; its content.
  base::Bytes machine_file(const std::string& name, std::size_t size, std::uint32_t seed) {
    base::Bytes content = mesh::testing::random_bytes(size, seed);
    EXPECT_TRUE(sys::write_state_file(machine_->home / name, content, sys::FileSecrecy::Plain));
    return content;
  }
  std::string remote(const std::string& name) const { return (machine_->home / name).string(); }

  void download(const std::vector<std::string>& names, std::optional<std::string> admin = {}) {
    std::vector<TransferRequest> requests;
    for (const std::string& name : names) {
      requests.push_back(
          TransferRequest{{TransferDirection::Download{remote(name), local_, {}}}, {}});
    }
    list_->add("nas", std::move(admin), machine_->id, std::move(requests));
  }

  // Lets the runs work, one handler at a time, until `done` holds; false after 60 s.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      io_.run_one_for(5ms);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    run_until([&] { return std::chrono::steady_clock::now() > end; });
  }

  TransferState state_of(std::size_t index) const {
    const desktop::Transfer& transfer = list_->transfers().at(index);
    std::lock_guard lock(transfer.state->mu);
    return transfer.state->state;
  }
  template <class Status> bool is(std::size_t index) const {
    return std::holds_alternative<Status>(state_of(index).status.value);
  }
  std::string failure_of(std::size_t index) const {
    const TransferState state = state_of(index);
    const auto* failed = std::get_if<TransferStatus::Failed>(&state.status.value);
    return failed ? failed->error : "(not failed)";
  }
  bool all_ended() const {
    for (std::size_t i = 0; i < list_->transfers().size(); ++i) {
      if (state_of(i).status.active()) {
        return false;
      }
    }
    return true;
  }
  std::uint64_t id_of(std::size_t index) const { return list_->transfers().at(index).id; }

  TestDevice* admin_ = nullptr;
  Machine* machine_ = nullptr;
  Member* phone_ = nullptr;
  fs::path local_ = folder_.path() / "downloads";
  std::optional<desktop::TransferList> list_;
};

TEST_F(FilesTransfersOnAgent, FourDownloadsRunThreeAtATimeAndEachIsTheMachinesFile) {
  std::vector<std::string> names;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    names.push_back(fmt::format("part{}.bin", i));
    machine_file(names.back(), std::size_t{1} << 20, i);
  }
  download(names);
  std::size_t most_running = 0;
  ASSERT_TRUE(run_until([&] {
    std::size_t running = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      running += is<TransferStatus::Running>(i) ? 1 : 0;
    }
    most_running = std::max(most_running, running);
    return all_ended();
  }));
  EXPECT_LE(most_running, desktop::TRANSFER_SLOTS);
  EXPECT_GT(most_running, 0u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(is<TransferStatus::Finished>(i)) << failure_of(i);
    EXPECT_EQ(state_of(i).done, std::uint64_t{1} << 20);
    const auto mine = hash_of_file(local_ / names[i]);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, hash_of_file(machine_->home / names[i]));
    EXPECT_FALSE(fs::exists(mesh::partial_file_path(local_ / names[i])));
  }
}

TEST_F(FilesTransfersOnAgent, AnUploadLandsOnTheMachineWithTheSameContent) {
  const base::Bytes content = mesh::testing::random_bytes(300000, 21);
  const fs::path local = folder_.path() / "notes.bin";
  ASSERT_TRUE(sys::write_state_file(local, content, sys::FileSecrecy::Plain));
  list_->add("nas", std::nullopt, machine_->id,
             {TransferRequest{{TransferDirection::Upload{local, machine_->home.string()}}, {}}});
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  ASSERT_TRUE(is<TransferStatus::Finished>(0)) << failure_of(0);
  auto landed = sys::read_file(machine_->home / "notes.bin");
  ASSERT_TRUE(landed) << landed.error().chain_text();
  EXPECT_EQ(hash_of(*landed), hash_of(content));
  EXPECT_EQ(landed->size(), content.size());
}

TEST_F(FilesTransfersOnAgent, KeepBothWritesTheNumberedNameBesideTheExistingFile) {
  const base::Bytes theirs = machine_file("report.pdf", 5000, 3);
  ASSERT_TRUE(fs::create_directories(local_));
  ASSERT_TRUE(sys::write_state_file(local_ / "report.pdf", base::as_bytes("mine"),
                                    sys::FileSecrecy::Plain));
  download({"report.pdf"});
  ASSERT_TRUE(run_until([&] { return is<TransferStatus::AlreadyExists>(0); }));
  list_->decide(id_of(0), desktop::ExistingFile::KeepBoth, false);
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  ASSERT_TRUE(is<TransferStatus::Finished>(0)) << failure_of(0);
  EXPECT_EQ(bytes_of(local_ / "report (2).pdf"), theirs);
  EXPECT_EQ(bytes_of(local_ / "report.pdf"), (base::Bytes{'m', 'i', 'n', 'e'}));
}

TEST_F(FilesTransfersOnAgent, ACancelledDownloadKeepsItsPartialFileUntilItIsRemoved) {
  machine_file("video.mp4", std::size_t{4} << 20, 4);
  download({"video.mp4"});
  const fs::path partial = mesh::partial_file_path(local_ / "video.mp4");
  // One handler at a time: the cancel comes as soon as part of the file is here.
  ASSERT_TRUE(run_until([&] { return state_of(0).done > 0 && fs::exists(partial); }));
  list_->cancel(id_of(0));
  EXPECT_TRUE(is<TransferStatus::Cancelled>(0));
  run_for(500ms);
  EXPECT_TRUE(is<TransferStatus::Cancelled>(0));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(local_ / "video.mp4"));
  list_->remove(id_of(0));
  ASSERT_TRUE(run_until([&] { return !fs::exists(partial); }));
  EXPECT_TRUE(list_->transfers().empty());
}

// Requests as the administrator take the shell permission; with it, the agent, which has no
// administrator to become, refuses every one. Both refusals read in the page's words, in the
// rows too, and the password is in none of them.
TEST_F(FilesTransfersOnAgent, AnAdministratorTransferFailsWithTheAgentsRefusalInThePagesWords) {
  machine_file("etc.conf", 100, 5);
  const fs::path local = folder_.path() / "notes.txt";
  ASSERT_TRUE(sys::write_state_file(local, base::as_bytes("notes"), sys::FileSecrecy::Plain));
  const std::string password = "correct horse battery";
  list_->add("nas", password, machine_->id,
             {TransferRequest{{TransferDirection::Download{remote("etc.conf"), local_, {}}}, {}},
              TransferRequest{{TransferDirection::Upload{local, machine_->home.string()}}, {}}});
  using desktop::files::FileErrorKind;
  using desktop::files::FileErrorText;
  struct Case {
    const char* name;
    std::uint8_t allowed;
    FileErrorText words;
  };
  const Case cases[] = {
      {"without the shell permission", READ_AND_WRITE,
       FileErrorText{"You may not be administrator on nas",
                     "It takes the shell permission. Ask an admin of your network for it.",
                     FileErrorKind::AdminNotPossible}},
      {"with it", READ_AND_WRITE | SHELL,
       FileErrorText{"No administrator rights on nas",
                     "Quorvel already has administrator rights on this machine.",
                     FileErrorKind::AdminNotPossible}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allowed != READ_AND_WRITE) {
      add_rule(*admin_, "phone", "nas", c.allowed);
      ASSERT_TRUE(allows(*machine_, *phone_, c.allowed)) << machine_->agent->log();
      list_->retry(id_of(0));
      list_->retry(id_of(1));
    }
    ASSERT_TRUE(run_until([&] { return all_ended(); }));
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(is<TransferStatus::Failed>(i));
      const TransferState state = state_of(i);
      const auto& failed = std::get<TransferStatus::Failed>(state.status.value);
      EXPECT_EQ(failed.explanation.title, c.words.title);
      EXPECT_EQ(failed.explanation.detail, c.words.detail);
      EXPECT_EQ(failed.explanation.kind, c.words.kind);
      EXPECT_EQ(failed.error.find(password), std::string::npos) << failed.error;
    }
    EXPECT_FALSE(fs::exists(local_ / "etc.conf"));
    EXPECT_FALSE(fs::exists(machine_->home / "notes.txt"));

    desktop::testing::HeadlessUi ui(ImVec2(900, 300));
    ui.use_app_style();
    ui.frame([&] {
      std::optional<desktop::TransferRowAction> action;
      for (const desktop::Transfer& transfer : list_->transfers()) {
        ImGui::PushID(static_cast<int>(transfer.id));
        desktop::draw_transfer_row(transfer, base::SystemClock::instance().now(), action);
        ImGui::PopID();
      }
    });
    EXPECT_EQ(ui.find_texts(c.words.title).size(), 2u);
  }
}

TEST_F(FilesTransfersOnAgent, TenMovesWhoseSecondFailsNameWhatWasNotDone) {
  ASSERT_TRUE(fs::create_directories(machine_->home / "old"));
  std::vector<desktop::ChangeItem> items;
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("file{}", i);
    // The second is not there.
    if (i != 1) {
      machine_file(name, 10, static_cast<std::uint32_t>(i));
    }
    items.push_back({name, desktop::FileChange{desktop::FileChange::Move{
                               remote(name), (machine_->home / "old" / name).string()}}});
  }
  desktop::ChangeBatch batch{
      "nas", std::nullopt, std::move(items),
      desktop::agent_change_sender(mesh::AgentTarget{desktop::CHANGE_CONNECT_TIMEOUT, phone_->node,
                                                     *phone_->key, machine_->id})};
  std::optional<desktop::ChangeOutcome> outcome =
      transport::testing::run(io_, desktop::run_change_batch(std::move(batch)));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->first_failure);
  EXPECT_EQ(outcome->first_failure->title, "It is no longer on nas");
  EXPECT_EQ(outcome->first_failure->detail, remote("file1"));
  EXPECT_EQ(outcome->first_failure->kind, desktop::files::FileErrorKind::Gone);
  // Four moves go out at once, so the first always is done and the second always fails; which
  // of the others started before the failure came back depends on the machine's pace. The
  // names reported are exactly those still where they were, in batch order.
  ASSERT_FALSE(outcome->failed.empty());
  EXPECT_EQ(outcome->failed.front(), "file1");
  std::vector<std::string> not_moved;
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("file{}", i);
    const bool moved = fs::exists(machine_->home / "old" / name);
    EXPECT_EQ(moved, !fs::exists(machine_->home / name) && i != 1) << name;
    if (!moved) {
      not_moved.push_back(name);
    }
  }
  EXPECT_EQ(outcome->failed, not_moved);
  // None started after the failure: the last of the batch waited for a turn behind it.
  EXPECT_EQ(outcome->failed.back(), "file9");
}

} // namespace
} // namespace quorvel::control::e2e
