#pragma once
// The detectors of the free-text walk. Each is given the scrubber, the text's characters and a
// position, and answers with a match or none.

#include "quorvel/mesh/scrub/scrubber.h"

#include "characters.h"

#include <optional>

namespace quorvel::mesh::scrub {

// Tries the detectors in their order at word start `i`.
std::optional<ScrubMatch> scrub_at_word_start(Scrubber& scrubber, CharsView c, std::size_t i);
// A quotation opening at `i`, its inner text labelled "text" as a whole.
std::optional<ScrubMatch> scrub_quoted_text(Scrubber& scrubber, CharsView c, std::size_t i);

// Network identities.
std::optional<ScrubMatch> scrub_url(Scrubber& scrubber, CharsView c, std::size_t i);
std::optional<ScrubMatch> scrub_email_address(Scrubber& scrubber, CharsView c, std::size_t i);
std::optional<ScrubMatch> scrub_mac_or_ipv6_address(Scrubber& scrubber, CharsView c, std::size_t i);
std::optional<ScrubMatch> scrub_ipv4_address(Scrubber& scrubber, CharsView c, std::size_t i);
std::optional<ScrubMatch> scrub_host_name(Scrubber& scrubber, CharsView c, std::size_t i);

// A file path, with its spaces, line and column suffix and query.
std::optional<ScrubMatch> scrub_path_in_text(Scrubber& scrubber, CharsView c, std::size_t i);

} // namespace quorvel::mesh::scrub
