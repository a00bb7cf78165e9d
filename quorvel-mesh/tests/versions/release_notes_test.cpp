// The notes of a newer release against a scripted update service on loopback: when none are
// looked up, the size limit checked before the download, and damaged or unreadable notes.

#include "quorvel/mesh/versions/release_notes.h"

#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

using proto::UpdateReply;
using proto::UpdateRequest;
using testing::answer_update;
using testing::UpdateStep;

// The build that fetch() reports as running. Offers and notes of 314 do not count as newer, while
// 315 already does.
constexpr std::uint64_t OWN_BUILD = 314;

class ReleaseNotesTest : public testing::UpdateServiceFixture {
protected:
  // Signs with key_, whose public half fetch() passes on for checking. The hash is computed from
  // the bytes, but the size is stated by the caller and becomes part of the signed release.
  proto::SignedRelease signed_release(std::string target, std::uint64_t build, base::ByteView bytes,
                                      std::uint64_t size) {
    proto::Release release{std::move(target), "0.5.1", build, size, crypto::sha256(bytes)};
    return *proto::sign_release(key_, std::move(release));
  }
  // The first answer of each script. Its build decides whether notes are looked up at all; the
  // installer bytes just give the release something to hash.
  UpdateStep offer(std::uint64_t build) {
    const base::Bytes installer{1, 2, 3};
    proto::SignedRelease release = signed_release("linux-x86_64", build, installer, 3);
    proto::ChannelRelease on_channel{proto::UpdateChannel::Dev, release, {}};
    return answer_update(UpdateReply{UpdateReply::Offer{on_channel}});
  }
  // The second answer: the signed description of the notes, without their text.
  UpdateStep notes(std::uint64_t build, base::ByteView bytes, std::uint64_t size) {
    return answer_update(
        UpdateReply{UpdateReply::Latest{signed_release("notes", build, bytes, size)}});
  }
  // The third answer, with the bytes of the notes sent along after the reply.
  static UpdateStep sending(base::Bytes bytes) {
    return answer_update(UpdateReply{UpdateReply::Sending{}}, std::move(bytes));
  }

  // Uses service_, so start_service() has to run first.
  base::Result<std::optional<ReleaseNotes>> fetch() {
    return *transport::testing::run(io_,
                                    fetch_release_notes(node_, service_->address(), "linux-x86_64",
                                                        OWN_BUILD, key_.public_key()));
  }

  const crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
};

TEST_F(ReleaseNotesTest, NotesOfANewerReleaseAreFetchedAndChecked) {
  const base::Bytes what_is_new = base::to_bytes("Faster file transfers.\nFixes.");
  // The limit itself is still allowed: 262144 bytes are fetched, 262145 are refused.
  const base::Bytes largest(RELEASE_NOTES_LIMIT, 'a');
  const base::Bytes too_large(RELEASE_NOTES_LIMIT + 1, 'a');
  base::Bytes altered = what_is_new;
  // Flips the lowest bit of the fourth byte, so 't' becomes 'u'. The length and the UTF-8 stay
  // valid, which leaves the hash as the check that fails.
  altered[3] ^= 1;
  // The bytes 0xff and 0xfe never occur in UTF-8. The release is signed over these same bytes, so
  // the hash matches and the text check has to refuse them.
  const base::Bytes not_utf8{'o', 'k', 0xff, 0xfe};
  struct Case {
    std::string_view what;
    std::vector<UpdateStep> script;
    // Shows how far the fetch went: 1 is the offer alone, 2 adds the description of the notes, 3
    // adds the download. Notes that are too large stop at 2, before any of their bytes are sent.
    std::size_t requests;
    // A success holding nullopt means there are no notes to show, which is different from an
    // error.
    base::Result<std::optional<ReleaseNotes>> want;
  };
  const Case cases[] = {
      {"the channel offers the running build", {offer(OWN_BUILD)}, 1, std::nullopt},
      {"notes older than the newer release",
       {offer(320), notes(OWN_BUILD, what_is_new, what_is_new.size())},
       2,
       std::nullopt},
      {"newer notes",
       {offer(320), notes(320, what_is_new, what_is_new.size()), sending(what_is_new)},
       3,
       std::optional<ReleaseNotes>(ReleaseNotes{320, "Faster file transfers.\nFixes."})},
      {"notes of the largest size",
       {offer(320), notes(315, largest, largest.size()), sending(largest)},
       3,
       std::optional<ReleaseNotes>(ReleaseNotes{315, std::string(RELEASE_NOTES_LIMIT, 'a')})},
      {"notes one byte too large",
       {offer(320), notes(320, too_large, too_large.size())},
       2,
       base::Error("release payload exceeds 262144 bytes")},
      {"an altered byte",
       {offer(320), notes(320, what_is_new, what_is_new.size()), sending(altered)},
       3,
       base::Error("the download is damaged")},
      {"bytes that are no text",
       {offer(320), notes(320, not_utf8, not_utf8.size()), sending(not_utf8)},
       3,
       base::Error("release notes are not valid UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_service(c.script);
    const base::Result<std::optional<ReleaseNotes>> fetched = fetch();
    EXPECT_EQ(service_->requests().size(), c.requests);
    if (c.want) {
      ASSERT_TRUE(fetched) << fetched.error().chain_text();
      EXPECT_EQ(*fetched, *c.want);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().chain_text(), c.want.error().chain_text());
    }
  }
  // Looks at the service of the last case, so a case added at the end of the table changes what is
  // expected here. The download names the notes by target and hash, not by build.
  EXPECT_EQ(service_->requests().back(),
            (UpdateRequest{UpdateRequest::Download{"notes", crypto::sha256(not_utf8)}}));
}

} // namespace
} // namespace quorvel::mesh
