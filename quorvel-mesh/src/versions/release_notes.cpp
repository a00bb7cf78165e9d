/*
 * Fetches the text that describes a release newer than `own_build`. It asks first whether `target`
 * is offered a higher build, and looks up and downloads the notes only if so. An empty optional
 * means there is nothing newer to show; a failed step comes back as an error.
 */
#include "quorvel/mesh/versions/release_notes.h"

#include "quorvel/mesh/update/update_service.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::mesh {

boost::asio::awaitable<base::Result<std::optional<std::string>>>
fetch_release_notes(MeshNode node, ControlPlaneAddress control, std::string target,
                    std::uint64_t own_build, crypto::Ed25519PublicKey key) {
  auto checking =
      check_offered_update(node, control, std::move(target), key, RELEASE_NOTES_ASK_LIMIT);
  base::Result<std::optional<proto::SignedRelease>> offered = co_await std::move(checking);
  if (!offered) {
    co_return std::move(offered.error());
  }
  if (!*offered || (*offered)->release.build <= own_build) {
    co_return std::optional<std::string>{};
  }
  auto looking = fetch_latest_release(node, control, std::string(RELEASE_NOTES_TARGET), key,
                                      RELEASE_NOTES_ASK_LIMIT);
  base::Result<std::optional<proto::SignedRelease>> notes = co_await std::move(looking);
  if (!notes) {
    co_return std::move(notes.error());
  }
  // The notes carry a build number of their own. With own build 40, an offered 42 and notes still
  // at 40, the result is empty.
  if (!*notes || (*notes)->release.build <= own_build) {
    co_return std::optional<std::string>{};
  }
  // Checked against the stated size before the download, so that notes stated to be over the limit
  // are not fetched.
  if ((*notes)->release.size > RELEASE_NOTES_LIMIT) {
    co_return base::Error(fmt::format(fmt::runtime(RELEASE_PAYLOAD_TOO_LARGE), RELEASE_NOTES_LIMIT),
                          base::ErrorKind::InvalidData);
  }
  auto downloading = download_release_bytes(std::move(node), std::move(control), std::move(**notes),
                                            RELEASE_NOTES_ASK_LIMIT);
  base::Result<base::Bytes> bytes = co_await std::move(downloading);
  if (!bytes) {
    co_return std::move(bytes.error());
  }
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) {
    co_return base::Error(std::string(NOTES_NOT_UTF8), base::ErrorKind::InvalidData);
  }
  co_return std::optional<std::string>(std::move(text));
}

} // namespace quorvel::mesh
