// The editor's load and save against a machine's agent on loopback: the file's text and hash
// come in, a save carries the hash of the version read, a file changed on the machine in the
// meantime is refused and asked about, and "Replace it with mine" writes over what the machine
// has now, hashed from a fresh read.

#include "quorvel/desktop/files/editor/editor_actions.h"
#include "quorvel/desktop/files/editor/editor_state.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include "../../agent_double_fixture.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;

// The one file of the machine, and what the agent was asked.
struct Machine {
  // These are the raw bytes on the machine: a download sends them and an accepted save replaces
  // them. Tests also assign them directly to stand in for somebody else's change between two
  // saves.
  std::string content;
  // Refuses every write with this, when set.
  std::optional<proto::ErrorBody> refuse_writes;
  // Requests are kept in order of arrival and recorded before they are answered, so a refused
  // write is found here too.
  std::vector<proto::AgentCommand> requests;
};

// The hash covers the bytes as they lie on the machine, byte order mark and CR LF included, not
// the text the editor shows.
proto::Digest32 hash_of(std::string_view bytes) {
  return crypto::blake3(base::as_bytes(bytes));
}

// Both parameters are taken by value, so the call and the machine stay alive in the coroutine
// frame across each co_await. A download is answered with a header, the data and a hash, in that
// order. Whatever is not a download must be a ChangeRequest holding a Save, or std::get throws.
asio::awaitable<void> serve_file(mesh::testing::AgentCall call, std::shared_ptr<Machine> machine) {
  machine->requests.push_back(call.request.request);
  if (const auto* download = std::get_if<proto::DownloadRequest>(&call.request.request.value)) {
    // The size announced here and the bytes sent below both come from the same string, so a test
    // may change the content between calls but not while one is running.
    const AgentReply ready{AgentReply::DownloadReady{download->path, machine->content.size(), 0}};
    if (!co_await proto::send_typed_message(call.stream.send, ready)) {
      co_return;
    }
    // An empty file has no data part: the header announces size 0 and the hash follows at once.
    if (!machine->content.empty() &&
        !co_await mesh::testing::write_data(call.stream.send, base::as_bytes(machine->content))) {
      co_return;
    }
    // The hash goes last, after the data it covers. It is the value the editor is expected to hold
    // as its base hash once the file is loaded.
    const proto::Digest32 trailer = hash_of(machine->content);
    if (co_await proto::send_typed_message(call.stream.send, trailer)) {
      (void)co_await call.stream.send.finish();
    }
    // A download must end here, since the std::get below would throw for it.
    co_return;
  }
  const auto& change = std::get<proto::ChangeRequest>(call.request.request.value);
  const auto& save = std::get<proto::ChangeRequest::Save>(change.value);
  // The agent's rule: replace only the version the writer expects.
  // g++ 12 destroys a temporary of a co_await's full expression twice: the replies are named.
  if (machine->refuse_writes) {
    // This refusal comes before the hash comparison, so it wins even over a save with the right
    // hash, and the content stays as it was.
    const AgentReply refusal{*machine->refuse_writes};
    (void)co_await mesh::testing::answer_and_finish(call.stream, refusal);
    co_return;
  }
  // If the editor read "a" and the machine now holds "b", the save brings the hash of "a", the two
  // differ and nothing is written.
  if (save.digest != hash_of(machine->content)) {
    const AgentReply refusal{
        proto::ErrorBody{proto::AgentErrorCode::Changed, "the file changed since it was read"}};
    (void)co_await mesh::testing::answer_and_finish(call.stream, refusal);
    co_return;
  }
  // The whole file is replaced, not merged. From here on the next save has to carry the hash of
  // these new bytes.
  machine->content.assign(save.content.begin(), save.content.end());
  const AgentReply changed{AgentReply::Changed{save.path}};
  (void)co_await mesh::testing::answer_and_finish(call.stream, changed);
}

class EditorOverTheMesh : public testing::AgentDoubleTest {
protected:
  // The handler holds its own shared pointer instead of the fixture's address, so the machine
  // outlives a call that is still running. The pointer is already set, because member initialisers
  // run before this body.
  EditorOverTheMesh() {
    start_agent([machine = machine_](mesh::testing::AgentCall call) {
      return serve_file(std::move(call), machine);
    });
  }

  // The path is fixed and the double ignores it when it picks the content, so an editor opened
  // under another name, such as /etc/motd, is still served from the one machine.
  EditorFileRequest file() {
    return {mesh::AgentTarget{std::chrono::seconds(1), node_, device_key_, agent_->id()},
            std::nullopt, "/home/ann/notes.txt"};
  }

  // Runs the download to its end on the test's io context, then hands the result to the editor. A
  // failed ASSERT leaves just this helper and the test goes on, so a test that depends on the text
  // checks the editor's state itself.
  void load(EditorState& editor) {
    auto loaded = transport::testing::run(io_, load_editor_file(file()));
    ASSERT_TRUE(loaded);
    apply_load_outcome(editor, *loaded, "web-1");
  }

  // Starts a save as the editor does and applies its outcome.
  EditorExit save(EditorState& editor, bool force) {
    // The start checks and encodes the text and yields the bytes, the expected hash and the copy
    // of the text that was sent, or nothing when no save may run.
    auto start = start_editor_save(editor, force);
    EXPECT_TRUE(start);
    // EXPECT_TRUE does not stop the helper, so an empty start has to be caught before it is
    // dereferenced below.
    if (!start) {
      return EditorExit::Keep;
    }
    // The start marks the editor as saving, and applying the outcome takes the mark off again, so
    // one without the other would leave the editor stuck.
    EXPECT_TRUE(editor.saving);
    // The bytes and the sent text are moved out, so start must not be used after this call.
    auto saved = transport::testing::run(
        io_, save_editor_file({file(), std::move(start->bytes), start->base_hash, start->force,
                               std::move(start->sent)}));
    EXPECT_TRUE(saved);
    // If the call itself gave no result, nothing is applied and the editor counts as staying open.
    return saved ? apply_save_outcome(editor, std::move(*saved), "web-1") : EditorExit::Keep;
  }

  // The newest request must be a save: after a plain load std::get throws, and with no request at
  // all back() is undefined. The reference points into the vector, so use it before another
  // request arrives and may move the elements.
  const proto::ChangeRequest::Save& last_write() const {
    return std::get<proto::ChangeRequest::Save>(
        std::get<proto::ChangeRequest>(machine_->requests.back().value).value);
  }

  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
};

// Takes one editor through three saves: an accepted one, one refused because the hash is out of
// date, and a forced one that gets through.
TEST_F(EditorOverTheMesh, ASaveCarriesTheReadHashAndAChangeOnTheMachineIsAskedAbout) {
  // These 13 bytes open as 8 characters plus two flags, one for the mark and one for CR LF, so the
  // hash below must come from the bytes and not from the text.
  machine_->content = "\xEF\xBB\xBFone\r\ntwo\r\n";
  EditorState editor = new_editor_state("/home/ann/notes.txt", true);
  load(editor);
  ASSERT_TRUE(editor_loaded(editor));
  EXPECT_EQ(editor.current, (EditorText{"one\ntwo\n", true, true}));
  EXPECT_EQ(editor.base_hash, hash_of(machine_->content));
  EXPECT_FALSE(editor_changed(editor));

  editor.current.text += "three\n";
  ASSERT_TRUE(editor_changed(editor));
  // Copied before the save, because an accepted save replaces the editor's base hash with that of
  // the bytes just written.
  const proto::Digest32 read_hash = editor.base_hash;
  EXPECT_EQ(save(editor, false), EditorExit::Keep);
  EXPECT_EQ(last_write().digest, read_hash);
  EXPECT_EQ(machine_->content, "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n") << "mark and CR LF kept";
  EXPECT_FALSE(editor_changed(editor));
  EXPECT_EQ(editor.base_hash, hash_of(machine_->content));
  EXPECT_FALSE(editor.saving);

  // Somebody changes the file on the machine; the next save is refused, not written over it.
  machine_->content = "theirs\r\n";
  // The base hash still belongs to the version with three lines, so it cannot match the hash of
  // "theirs".
  editor.current.text += "four\n";
  // Set on purpose, to show that the refusal takes the wish to close away again.
  editor.close_after_save = true;
  EXPECT_EQ(save(editor, false), EditorExit::Keep);
  EXPECT_EQ(machine_->content, "theirs\r\n");
  EXPECT_EQ(editor.question, EditorQuestion::Conflict);
  EXPECT_FALSE(editor.close_after_save) << "a refused save does not close the editor later";
  EXPECT_TRUE(editor_changed(editor));

  // "Replace it with mine": what the machine has now is read again and its hash expected.
  editor.question.reset();
  // The count is taken before the forced save, so the download is found at index before and the
  // write at before + 1.
  const std::size_t before = machine_->requests.size();
  EXPECT_EQ(save(editor, true), EditorExit::Keep);
  ASSERT_EQ(machine_->requests.size(), before + 2) << "a fresh read, then the write";
  EXPECT_TRUE(std::holds_alternative<proto::DownloadRequest>(machine_->requests[before].value));
  // The editor's own base hash is still the old one and would be refused again. The write gets
  // through because it carries the hash of what the fresh read found.
  EXPECT_EQ(last_write().digest, hash_of("theirs\r\n"));
  // The mark and the CR LF ends come from the flags the editor kept since its load. Nothing of
  // "theirs" is left.
  EXPECT_EQ(machine_->content, "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\nfour\r\n");
  EXPECT_FALSE(editor_changed(editor));
}

TEST_F(EditorOverTheMesh, AFileOfExactlyTheLimitOpensAndOneByteMoreDoesNot) {
  struct Case {
    const char* what;
    std::string content;
    EditorLoad load;
  };
  // The limit is inclusive: 1,048,576 bytes load and 1,048,577 fail. The text with a zero byte is
  // built with its length, because a bare literal would end at the zero and become a valid "a".
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(1048576, 'x'), {EditorLoad::Loaded{}}},
      {"one byte more",
       std::string(1048577, 'x'),
       {EditorLoad::Failed{{"This file is too large to open here",
                            "Quorvel opens files of up to 1.0 MB. Download it to open it "
                            "elsewhere."},
                           true}}},
      {"a zero byte",
       std::string("a\0b", 3),
       {EditorLoad::Failed{
           {"This file does not hold text", "Download it to open it with another program."},
           true}}},
      {"empty", "", {EditorLoad::Loaded{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_->content = c.content;
    EditorState editor = new_editor_state("/home/ann/notes.txt", true);
    load(editor);
    // Compares the whole load state, so the wording shown to the person is checked together with
    // the kind of failure.
    EXPECT_EQ(editor.load, c.load);
    if (std::holds_alternative<EditorLoad::Loaded>(c.load.value)) {
      EXPECT_EQ(editor.current.text, c.content);
    }
  }
}

// Runs the steps by hand instead of through save(), because the typing has to fall between the
// start of the save and its outcome.
TEST_F(EditorOverTheMesh, TheEditorClosesAfterASaveOnlyWhenItSucceededWithNothingTypedMeanwhile) {
  machine_->content = "a\n";
  EditorState editor = new_editor_state("/home/ann/notes.txt", true);
  load(editor);
  editor.current.text = "b\n";
  editor.close_after_save = true;
  // The bytes and the sent text are fixed at this point, so later typing does not reach the
  // running save.
  auto start = start_editor_save(editor, false);
  ASSERT_TRUE(start);
  EXPECT_FALSE(start_editor_save(editor, false)) << "one save at a time";
  // Typed while the save runs: saved is what was sent, the editor stays and is still changed.
  editor.current.text = "b\nc\n";
  auto saved = transport::testing::run(
      io_, save_editor_file({file(), start->bytes, start->base_hash, false, start->sent}));
  ASSERT_TRUE(saved);
  // The save succeeded and closing was asked for, yet the current "b\nc\n" differs from the sent
  // "b\n", and closing would lose the "c".
  EXPECT_EQ(apply_save_outcome(editor, std::move(*saved), "web-1"), EditorExit::Keep);
  EXPECT_EQ(editor.saved.text, "b\n");
  EXPECT_TRUE(editor_changed(editor));

  // close_after_save is not set again here: the wish outlived the first save, and now that the
  // sent and the current text agree the editor closes.
  EXPECT_EQ(save(editor, false), EditorExit::Close);
  EXPECT_EQ(machine_->content, "b\nc\n");
}

TEST_F(EditorOverTheMesh, ARefusedSaveKeepsTheTextAndShowsWhyAsAChangeOfTheFile) {
  machine_->content = "a\n";
  EditorState editor = new_editor_state("/etc/motd", true);
  load(editor);
  editor.current.text = "b\n";
  editor.close_after_save = true;
  // The hash this save carries is right, so the refusal can come just from the permission.
  machine_->refuse_writes = proto::ErrorBody{proto::AgentErrorCode::PermissionDenied, "denied"};
  EXPECT_EQ(save(editor, false), EditorExit::Keep);
  EXPECT_EQ(machine_->content, "a\n");
  EXPECT_EQ(editor.current.text, "b\n");
  EXPECT_TRUE(editor_changed(editor));
  EXPECT_FALSE(editor.close_after_save);
  ASSERT_TRUE(editor.save_error);
  EXPECT_EQ(*editor.save_error,
            (files::FileErrorText{"The system account Quorvel uses on web-1 may not change this",
                                  "Open the folder as administrator, then try again.",
                                  files::FileErrorKind::NoPermission}));
  // The next save clears the error; the editor was not to close after it any more.
  machine_->refuse_writes.reset();
  // This save is accepted without a reload: the refusal left both the file and the base hash as
  // they were, so they still match.
  EXPECT_EQ(save(editor, false), EditorExit::Keep);
  EXPECT_FALSE(editor.save_error);
  EXPECT_EQ(machine_->content, "b\n");
}

// The limit applies to the encoded bytes, not to the length of the text in the editor.
TEST(EditorState, ATextWhoseSavedBytesPassTheLimitIsNotSentAndDoesNotClose) {
  EditorState editor = new_editor_state("/srv/a.txt", true);
  // An empty text with both flags set, so the mark and CR LF are added on encoding.
  apply_load_outcome(editor, EditorLoadOutcome{LoadedText{{"", true, true}, {}}}, "web-1");
  // 524,288 line ends fit as text, but not once each is CR LF and the mark is added.
  editor.current.text = std::string(524288, '\n');
  editor.close_after_save = true;
  // Encoded, 524,288 line ends take two bytes apiece, 1,048,576 in all and exactly the limit. The
  // mark adds three more, and 1,048,579 is too many.
  EXPECT_FALSE(start_editor_save(editor, false));
  ASSERT_TRUE(editor.save_error);
  EXPECT_EQ(
      *editor.save_error,
      (files::FileErrorText{"This is too much text to save here",
                            "Quorvel edits files of up to 1.0 MB. Copy a part of it into another "
                            "file."}));
  EXPECT_FALSE(editor.close_after_save);
  EXPECT_FALSE(editor.saving);
}

TEST(EditorState, AFileWithCharactersTheFieldCannotKeepOpensReadOnly) {
  EditorState editor = new_editor_state("/srv/emoji.md", true);
  ASSERT_TRUE(editor.preview) << "a Markdown name opens on the preview";
  apply_load_outcome(
      editor, EditorLoadOutcome{LoadedText{{"# Hi \xF0\x9F\x98\x80", false, false}, {}}}, "web-1");
  // The four bytes are one character above U+FFFF. The file was opened as writable, so the read
  // only state comes from this character alone.
  EXPECT_TRUE(editor.characters_not_kept);
  EXPECT_FALSE(editor_editable(editor));
  EXPECT_EQ(editor.preview->blocks.size(), 1u) << "built from the text that arrived";
  // The text is changed first, so the refusal below cannot be put down to there being nothing to
  // save.
  editor.current.text += "x";
  EXPECT_FALSE(start_editor_save(editor, false));
  EXPECT_FALSE(editor.saving);
}

TEST(EditorState, TheSubtitleSaysHowTheTextStands) {
  EditorState editor = new_editor_state("/etc/hosts", false);
  // The file is not writable, but that is not mentioned until the text has arrived.
  EXPECT_EQ(editor_subtitle(editor, "web-1"), "/etc/hosts on web-1") << "while loading";
  apply_load_outcome(editor, EditorLoadOutcome{LoadedText{{"x", false, false}, {}}}, "web-1");
  EXPECT_EQ(editor_subtitle(editor, "web-1"), "/etc/hosts on web-1 \u00B7 Read only");
  editor.writable = true;
  EXPECT_EQ(editor_subtitle(editor, "web-1"), "/etc/hosts on web-1");
  editor.current.text = "y";
  EXPECT_EQ(editor_subtitle(editor, "web-1"), "/etc/hosts on web-1 \u00B7 Not saved yet");
  // The text still differs from the saved one, so "Saving" takes precedence over "Not saved yet"
  // while a save runs.
  ASSERT_TRUE(start_editor_save(editor, false));
  EXPECT_EQ(editor_subtitle(editor, "web-1"), "/etc/hosts on web-1 \u00B7 Saving\u2026");
}

TEST(EditorState, TheWayBackAsksOnlyForUnsavedTextAndTheAnswersDoWhatTheySay) {
  EditorState failed = new_editor_state("/srv/a.txt", true);
  apply_load_outcome(failed, EditorLoadOutcome{FileNotText{}}, "web-1");
  EXPECT_EQ(editor_back_asked(failed), (EditorAsked{.exit = EditorExit::Close}))
      << "a file that failed to load closes at once";

  struct Case {
    const char* what;
    EditorQuestion question;
    EditorQuestionDialog answer;
    EditorAsked asked;
    // Expected state after the answer. Saving from the unsaved question closes the editor
    // afterwards, while replacing a changed file leaves it open.
    bool close_after_save;
  };
  const Case cases[] = {
      {"Save", EditorQuestion::Unsaved, {.first = true}, {.save = true}, true},
      {"Don't save", EditorQuestion::Unsaved, {.second = true}, {.exit = EditorExit::Close}, false},
      {"Cancel the unsaved question", EditorQuestion::Unsaved, {.cancel = true}, {}, false},
      {"closed without an answer", EditorQuestion::Unsaved, {}, {}, false},
      {"Replace it with mine",
       EditorQuestion::Conflict,
       {.first = true},
       {.save = true, .force = true},
       false},
      {"Load it and lose mine",
       EditorQuestion::Conflict,
       {.second = true},
       {.reload = true},
       false},
      {"Cancel the conflict", EditorQuestion::Conflict, {.cancel = true}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditorState editor = new_editor_state("/srv/a.txt", true);
    apply_load_outcome(editor, EditorLoadOutcome{LoadedText{{"a", false, false}, {}}}, "web-1");
    editor.current.text = "b";
    // Going back with unsaved text asks nothing of the caller yet. It just opens the question, and
    // the answer decides.
    EXPECT_EQ(editor_back_asked(editor), EditorAsked{});
    EXPECT_EQ(editor.question, EditorQuestion::Unsaved);
    // Rows about a conflict swap the question just opened for their own. The same button means
    // different things in the two: second is closing in one and reloading in the other.
    editor.question = c.question;
    EXPECT_EQ(answer_editor_question(editor, c.answer), c.asked);
    // The question goes away in all rows, even when the dialog was closed without an answer.
    EXPECT_FALSE(editor.question);
    EXPECT_EQ(editor.close_after_save, c.close_after_save);
  }
}

} // namespace
} // namespace quorvel::desktop
