#pragma once
// Names that cannot be recognised by their shape (the person signed in, this computer, the
// devices and people the app knows), kept as known words with the variants under which they
// show up in logs, and replaced wherever and however they are written.

#include "quorvel/mesh/scrub/scrubber.h"

#include <string>
#include <string_view>

namespace quorvel::mesh::scrub {

// Adds `word` under `kind`, split into lower-case parts at white space, "_" and "-", with its
// variants: the name before an "@" as a "user", a host's first label, the single parts of a
// person's name, the two parts swapped. A word of fewer than 2 characters adds nothing; a word
// known already keeps the kind it was first given.
void add_scrub_word(Scrubber& scrubber, std::string_view word, std::string_view kind);

// `text` with every occurrence of every known word (parts in order, any run of " +,-./_" or
// "%20" between them, in any letter case, standing as a whole word) replaced by its label. Text
// inside a label placed already is never matched.
std::string replace_known_words(Scrubber& scrubber, std::string_view text);

} // namespace quorvel::mesh::scrub
