// The transfers panel of the Files page over a real transfer list: its heights, no panel for an
// empty list, and the file-exists question: who is asked about, the "Do the same" box that
// reaches only the asked transfer's batch, dismissing the question and asking it again.

#include "quorvel/desktop/files/transfers_panel.h"

#include "quorvel/desktop/file_dialogs/native_dialogs.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../agent_double_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessUi;

// The three numbers of PanelHeights can be read off the rows. The second is 60 % of the available
// height with a floor of 150: 300 gives 180, while 200 would give 120 and so gives 150. The third
// grows with the rows and stops at the second: three rows take 202 in a page of 1000, but 180 in
// one of 300.
TEST(TransfersPanel, TheOpenPanelFitsUpToThreeRowsAndNeverTakesMostOfThePage) {
  struct Case {
    std::size_t transfers;
    float available;
    PanelHeights heights;
  };
  // Three and forty transfers expect the same heights, so past the third row the height no longer
  // grows. A change to the row height moves 102, 110 and 202 here.
  const Case cases[] = {
      {1, 1000, {102, 600, 102}},
      {3, 1000, {110, 600, 202}},
      {40, 1000, {110, 600, 202}},
      // 60 % of a small page, but never less than 150.
      {3, 300, {110, 180, 180}},
      {3, 200, {110, 150, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.transfers) + " in " +
                 ::testing::PrintToString(c.available));
    EXPECT_EQ(transfers_panel_heights(c.transfers, c.available), c.heights);
  }
  // A single other file is named without a number, because the text follows "the other" in the
  // box's label: "the other file", but "the other 2 files".
  EXPECT_EQ(other_files_text(1), "file");
  EXPECT_EQ(other_files_text(2), "2 files");
}

// Holds a real TransferList over the agent double, plus the panel state that page() draws from.
// Tests step io_ themselves and draw frames themselves, so a test decides when transfers advance
// and when the panel looks at them.
class TransfersPanelTest : public testing::AgentDoubleTest {
protected:
  TransfersPanelTest() : AgentDoubleTest(&base::SystemClock::instance()) {
    // The agent answers each call by ending at once. The tests need no more from it, since the
    // transfers stop at the question about the existing local file.
    start_agent([](mesh::testing::AgentCall) -> asio::awaitable<void> { co_return; });
    list_.emplace(TransferRuntime{node_, device_key_, [] {
                                  }});
    fs::create_directories(local_folder_);
  }
  ~TransfersPanelTest() override {
    // The list was built with node_ and device_key_, so it has to go before the node and the agent
    // are closed. Left to the member destructors it would outlive both, as those run after this
    // body.
    list_.reset();
    close_node_and_agent();
  }

  // One add of downloads of names the local folder holds already.
  void download_existing(const std::vector<std::string>& names) {
    // The requests are gathered first and added in one call, because one add makes one batch and
    // the "Do the same" box works by batch. A test that needs two batches calls this twice;
    // indexes run on, so one file added after three has index 3.
    std::vector<TransferRequest> requests;
    for (const std::string& name : names) {
      EXPECT_TRUE(sys::write_state_file(local_folder_ / name, base::as_bytes("mine"),
                                        sys::FileSecrecy::Plain));
      requests.push_back(
          TransferRequest{{TransferDirection::Download{"/srv/" + name, local_folder_, {}}}, {}});
    }
    list_->add("build-box", std::nullopt, agent_->id(), std::move(requests));
  }

  // Reads the status under the transfer's own mutex, as the state is shared with the run. An index
  // past the end throws from at() instead of reading beyond the list.
  bool waiting(std::size_t index) const {
    const Transfer& transfer = list_->transfers().at(index);
    std::lock_guard lock(transfer.state->mu);
    return std::holds_alternative<TransferStatus::AlreadyExists>(
        transfer.state->state.status.value);
  }
  // Gives nullopt as long as nobody has answered, which is how the tests tell an untouched
  // transfer from an answered one. The value is copied out while the lock is held.
  std::optional<ExistingFile> decision_of(std::size_t index) const {
    const Transfer& transfer = list_->transfers().at(index);
    std::lock_guard lock(transfer.state->mu);
    return transfer.state->state.decision;
  }

  // Lets the runs work until every transfer waits for an answer; false after 30 s.
  bool run_until_all_wait() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running anything. The restart lets a test call this again after adding more files.
    io_.restart();
    for (;;) {
      // Starts from true in each round, so one transfer that does not wait is enough to go on. An
      // empty list counts as all waiting and returns true at once.
      bool all = true;
      for (std::size_t i = 0; i < list_->transfers().size(); ++i) {
        all = all && waiting(i);
      }
      if (all) {
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      // Runs at most one handler and blocks for at most 5 ms, so the statuses and the time limit
      // are looked at again soon, without a busy loop.
      io_.run_one_for(5ms);
    }
  }

  // A dialog appears over a few frames.
  void frames(HeadlessUi& ui) {
    for (int i = 0; i < 3; ++i) {
      ui.frame(page());
    }
  }

  // Draws the panel first and the question after it, both over the same panel_ and list_, so a
  // click in a row can reach the question. The function captures this and reads the members anew
  // in each frame.
  std::function<void()> page() {
    return [this] {
      transfers_panel(
          panel_, *list_,
          ActionRunner{io_.get_executor(),
                       [] {
                       }},
          [this](std::string text, kit::Colour, std::chrono::seconds) {
            toasts_.push_back(std::move(text));
          },
          show_in_folder_);
      file_exists_dialog(panel_, *list_);
    };
  }

  base::testing::TempFolder folder_;
  // Made from folder_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path local_folder_ = folder_.path() / "in";
  // Optional so that the constructor can build it after the agent has started, and the destructor
  // can drop it before the node closes.
  std::optional<TransferList> list_;
  TransfersPanel panel_;
  std::vector<std::string> toasts_;
  // The folder opener alone, as without a desktop loop.
  ShowInFolder show_in_folder_ = [](const ActionRunner& runner, fs::path file) {
    return start_reveal_in_folder(runner, nullptr, std::move(file));
  };
};

TEST_F(TransfersPanelTest, AnEmptyListShowsNoPanel) {
  HeadlessUi ui;
  // Starts at a height the panel does not return, so the 0 below must come from the call.
  float height = -1;
  ui.frame([&] {
    height = transfers_panel(
        panel_, *list_,
        ActionRunner{io_.get_executor(),
                     [] {
                     }},
        [](std::string, kit::Colour, std::chrono::seconds) {}, show_in_folder_);
  });
  EXPECT_EQ(height, 0);
  EXPECT_TRUE(ui.vertices_in(kit::PANEL).empty());
  EXPECT_FALSE(ui.find_text("Transfers"));
}

TEST_F(TransfersPanelTest, OneWaitingFileIsAskedAboutWithoutTheBoxAndKeepBothAnswersIt) {
  download_existing({"report.pdf"});
  ASSERT_TRUE(run_until_all_wait());
  HeadlessUi ui;
  frames(ui);
  EXPECT_TRUE(ui.find_text("This file already exists"));
  EXPECT_TRUE(ui.find_text("report.pdf"));
  EXPECT_TRUE(ui.find_text("is already in " + kit::display_path_short(local_folder_) + "."));
  EXPECT_FALSE(ui.find_text("Do the same for the other file"));
  // The row says the same, and the header counts it in its badge.
  EXPECT_TRUE(ui.find_text("Already exists. Replace it or keep both?"));
  EXPECT_TRUE(ui.find_text("1 to decide"));
  ASSERT_TRUE(ui.click_text("Keep both", page()));
  EXPECT_EQ(decision_of(0), ExistingFile::KeepBoth);
}

// The first add takes indexes 0 to 2 and the second index 3. The label must count 3 - 1 = 2
// others, not 4 - 1 = 3, and Replace must stop at the batch's edge.
TEST_F(TransfersPanelTest, TheBoxAnswersTheOthersOfTheAskedBatchOnly) {
  download_existing({"a.txt", "b.txt", "c.txt"});
  download_existing({"d.txt"});
  ASSERT_TRUE(run_until_all_wait());
  HeadlessUi ui;
  frames(ui);
  // Four wait, but one choice started only three of them.
  EXPECT_TRUE(ui.find_text("Do the same for the other 2 files"));
  ASSERT_TRUE(ui.click_text("Do the same for the other 2 files", page()));
  EXPECT_TRUE(panel_.apply_to_all);
  ASSERT_TRUE(ui.click_text("Replace", page()));
  // The tick lasts for one answer. If it stayed, the next question would open with the box ticked
  // and could answer files the user had not meant.
  EXPECT_FALSE(panel_.apply_to_all);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decision_of(i), ExistingFile::Replace) << i;
  }
  EXPECT_EQ(decision_of(3), std::nullopt);
  EXPECT_TRUE(waiting(3));
  // d.txt is asked about next, alone in its batch.
  frames(ui);
  // Six frames in all, for the answered question to give way to the one about d.txt.
  frames(ui);
  EXPECT_TRUE(ui.find_text("d.txt"));
  EXPECT_FALSE(ui.find_text("Do the same for the other file"));
}

TEST_F(TransfersPanelTest, TwoWaitingSayFileAndAnUntickedBoxAnswersOnlyTheAskedOne) {
  download_existing({"a.txt", "b.txt"});
  ASSERT_TRUE(run_until_all_wait());
  HeadlessUi ui;
  frames(ui);
  EXPECT_TRUE(ui.find_text("Do the same for the other file"));
  // The box is left alone here, so the answer must stay with a.txt, the first of the waiting
  // files, and b.txt keeps no decision.
  ASSERT_TRUE(ui.click_text("Skip", page()));
  EXPECT_EQ(decision_of(0), ExistingFile::Skip);
  EXPECT_EQ(decision_of(1), std::nullopt);
}

TEST_F(TransfersPanelTest, ClosingTheQuestionDismissesEveryWaitingFileUntilItsRowAsksAgain) {
  download_existing({"a.txt", "b.txt", "c.txt"});
  ASSERT_TRUE(run_until_all_wait());
  HeadlessUi ui;
  frames(ui);
  ASSERT_TRUE(ui.find_text("This file already exists"));
  ui.tap_key(ImGuiKey_Escape, page());
  frames(ui);
  EXPECT_FALSE(ui.find_text("This file already exists"));
  // Closing is no answer: it marks the transfers as dismissed, and that mark alone keeps the
  // question from coming back in the next frame.
  for (const Transfer& transfer : list_->transfers()) {
    EXPECT_TRUE(transfer.question_dismissed);
  }
  // A fourth that starts waiting later brings the question back, about itself.
  download_existing({"d.txt"});
  ASSERT_TRUE(run_until_all_wait());
  frames(ui);
  EXPECT_TRUE(ui.find_text("This file already exists"));
  EXPECT_TRUE(ui.find_text("is already in " + kit::display_path_short(local_folder_) + "."));
  ASSERT_TRUE(ui.click_text("Skip", page()));
  EXPECT_EQ(decision_of(3), ExistingFile::Skip);
  frames(ui);
  // With d.txt answered, the other three still wait, but their marks hold and no question follows.
  EXPECT_FALSE(ui.find_text("This file already exists"));
  // "Decide" on a row asks about that file again.
  ASSERT_TRUE(ui.click_text("Decide", page()));
  frames(ui);
  EXPECT_TRUE(ui.find_text("This file already exists"));
  // Several rows offer "Decide"; the click lands on the first. Only that transfer's mark is
  // lifted, so the question returns for a.txt and not for b.txt.
  EXPECT_FALSE(list_->transfers()[0].question_dismissed);
  EXPECT_TRUE(list_->transfers()[1].question_dismissed);
}

TEST_F(TransfersPanelTest, ClearFinishedTakesTheEndedTransfersAndWithThemThePanel) {
  download_existing({"a.txt", "b.txt"});
  ASSERT_TRUE(run_until_all_wait());
  // The first file is answered through the list, with false for "do the same", so the dialog below
  // asks about the second. Both have then ended by Skip, and "Clear finished" can take the two of
  // them.
  list_->decide(list_->transfers()[0].id, ExistingFile::Skip, false);
  HeadlessUi ui;
  frames(ui);
  ASSERT_TRUE(ui.click_text("Skip", page()));
  ASSERT_TRUE(ui.click_text("Clear finished", page()));
  EXPECT_TRUE(list_->transfers().empty());
  float height = -1;
  ui.frame([&] {
    height = transfers_panel(
        panel_, *list_,
        ActionRunner{io_.get_executor(),
                     [] {
                     }},
        [](std::string, kit::Colour, std::chrono::seconds) {}, show_in_folder_);
  });
  EXPECT_EQ(height, 0);
}

TEST_F(TransfersPanelTest, AShowInFolderThatFailsBecomesARedToast) {
  std::vector<std::pair<std::string, kit::Colour>> shown;
  // Puts a running reveal straight into the panel's state, as if a row had started it, for a file
  // that was not created.
  panel_.rows.reveal = start_reveal_in_folder(ActionRunner{io_.get_executor(),
                                                           [] {
                                                           }},
                                              nullptr, local_folder_ / "gone.txt");
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  io_.restart();
  // Steps io_ until the action has an outcome, for 30 s at most, because the panel can only report
  // an action that has ended.
  while (std::holds_alternative<ActionSlot::Running>(panel_.rows.reveal->slot->outcome()) &&
         std::chrono::steady_clock::now() < give_up) {
    io_.run_one_for(5ms);
  }
  HeadlessUi ui;
  ui.frame([&] {
    transfers_panel(
        panel_, *list_,
        ActionRunner{io_.get_executor(),
                     [] {
                     }},
        [&](std::string text, kit::Colour colour, std::chrono::seconds seconds) {
          EXPECT_EQ(seconds, 9s);
          shown.emplace_back(std::move(text), colour);
        },
        show_in_folder_);
  });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, (local_folder_ / "gone.txt").string() + " is no longer there");
  EXPECT_EQ(shown[0].second, kit::RED);
  // The panel takes the reveal out once it has shown the outcome; otherwise each further frame
  // would add the same toast.
  EXPECT_FALSE(panel_.rows.reveal);
}

TEST_F(TransfersPanelTest, AnAdministratorPasswordReachesOnlyTheTransfersOfItsMachine) {
  download_existing({"a.txt"});
  crypto::EndpointId::Array bytes{};
  bytes[0] = 1;
  const crypto::EndpointId other(bytes);
  // A second transfer for another endpoint, with a password of its own, so that a change for one
  // machine would show if it reached the other.
  list_->add("other-box", std::string("old"), other,
             {TransferRequest{{TransferDirection::Upload{local_folder_ / "a.txt", "/srv"}}, {}}});
  list_->set_admin_password_for_machine(agent_->id(), std::string());
  EXPECT_EQ(list_->transfers()[0].admin, std::optional<std::string>(""));
  EXPECT_EQ(list_->transfers()[1].admin, std::optional<std::string>("old"));
  // nullopt takes the password away from that machine's transfers, while the first machine keeps
  // what was set before.
  list_->set_admin_password_for_machine(other, std::nullopt);
  EXPECT_EQ(list_->transfers()[0].admin, std::optional<std::string>(""));
  EXPECT_EQ(list_->transfers()[1].admin, std::nullopt);
}

} // namespace
} // namespace quorvel::desktop
