/*
 * Loads and saves the editor's file through requests to the agent, as coroutines. A load returns
 * the decoded text with the hash of the raw bytes; a save sends a hash along as the expected one,
 * so that a file changed in between is reported and not overwritten. Outcomes the editor answers
 * in its own way come back as values, other failures as errors.
 */
#include "quorvel/desktop/files/editor/editor_actions.h"

#include "quorvel/mesh/agent_client/files/file_requests.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"

namespace quorvel::desktop {

namespace {

static_assert(EDITOR_SIZE_LIMIT == mesh::FILES_PAGE_READ_LIMIT);

proto::Digest32 hash_of(base::ByteView bytes) {
  return crypto::blake3(bytes);
}

mesh::AgentTarget with_editor_limit(mesh::AgentTarget target) {
  target.timeout = EDITOR_CONNECT_LIMIT;
  return target;
}

} // namespace

boost::asio::awaitable<base::Result<EditorLoadOutcome>> load_editor_file(EditorFileRequest file) {
  // g++ 12 destroys a temporary of a co_await's full expression twice: arguments are named.
  mesh::AgentTarget target = with_editor_limit(std::move(file.target));
  auto read = co_await mesh::read_agent_file(std::move(target), std::move(file.path),
                                             std::move(file.admin_password), EDITOR_SIZE_LIMIT);
  if (!read) {
    co_return std::move(read.error());
  }
  // There are two layers: an error is a failed request, while a successful read without bytes is
  // taken as a file over the limit.
  if (!*read) {
    co_return EditorLoadOutcome{FileTooLarge{}};
  }
  const base::Bytes& bytes = **read;
  std::optional<EditorText> text = decode_editor_text(base::as_text(bytes));
  if (!text) {
    co_return EditorLoadOutcome{FileNotText{}};
  }
  // The hash covers the bytes as read, since decoding may take off a byte order mark and CRLF line
  // ends.
  co_return EditorLoadOutcome{LoadedText{std::move(*text), hash_of(bytes)}};
}

boost::asio::awaitable<base::Result<EditorSaveOutcome>> save_editor_file(EditorSaveRequest save) {
  const mesh::AgentTarget target = with_editor_limit(save.file.target);
  const proto::Digest32 written = hash_of(base::as_bytes(save.bytes));
  proto::Digest32 expected = save.base_hash;
  // Forcing does not drop the check. The file is read again and its present hash becomes the
  // expected one, so a change between this read and the write can still end in ChangedMeanwhile.
  if (save.force) {
    auto now = co_await mesh::read_agent_file(target, save.file.path, save.file.admin_password,
                                              EDITOR_SIZE_LIMIT);
    if (!now) {
      co_return std::move(now.error());
    }
    if (!*now) {
      co_return EditorSaveOutcome{BecameTooLarge{}};
    }
    expected = hash_of(**now);
  }
  proto::ChangeRequest::Save write{
      save.file.path, std::vector<std::uint8_t>(save.bytes.begin(), save.bytes.end()), expected};
  proto::AdminFileRequest request{proto::ChangeRequest{std::move(write)}};
  auto changed =
      co_await mesh::change_agent_files(target, std::move(request), save.file.admin_password);
  if (!changed) {
    const auto* refusal = changed.error().reason<proto::ErrorBody>();
    if (refusal != nullptr && refusal->code == proto::AgentErrorCode::Changed) {
      co_return EditorSaveOutcome{ChangedMeanwhile{}};
    }
    co_return std::move(changed.error());
  }
  co_return EditorSaveOutcome{SavedText{written, std::move(save.sent)}};
}

} // namespace quorvel::desktop
