#pragma once
// Four small checks that the scrubbing steps share: whether a text is one label placed already,
// ends in a known file extension, is a public host that may stay, or reads like ordinary words
// rather than a random token (a key, a login token, an encoded secret). Pure; any thread.

#include <string_view>

namespace quorvel::mesh::scrub {

// The product's website and the code-hosting site of its source (build settings), whose URLs
// may keep some paths.
std::string_view product_website_host();
std::string_view code_hosting_host();
// The source's repository there: "/" owner "/" repository "/".
std::string_view own_repository_path();

// Exactly one label: U+E000 once, at the start, U+E001 at the end, something between.
bool is_one_label(std::string_view text);

// The text after the last dot (not a leading one) is a known extension, in any ASCII case.
bool has_known_file_extension(std::string_view text);

// `host` (any case) is one of the kept public hosts or a sub-domain of one.
bool is_kept_public_host(std::string_view host);

// Whether `text` reads like words; false for what looks random.
bool looks_like_words(std::string_view text);

} // namespace quorvel::mesh::scrub
