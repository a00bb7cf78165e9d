#include "quorvel/mesh/scrub/known_words.h"

#include "characters.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel::mesh::scrub {
namespace {

std::vector<std::string> parts_of(std::string_view word) {
  const Chars lowered = to_chars(base::lower_case(word));
  std::vector<std::string> parts;
  Chars part;
  for (char32_t c : lowered) {
    if (is_space(c) || c == '_' || c == '-') {
      if (!part.empty()) {
        parts.push_back(to_text(part));
        part.clear();
      }
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) {
    parts.push_back(to_text(part));
  }
  return parts;
}

std::size_t byte_length(const KnownWord& word) {
  std::size_t length = 0;
  for (const std::string& part : word.parts) {
    length += part.size();
  }
  return length;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  base::for_each_code_point(text, [&](char32_t) { ++count; });
  return count;
}

// The value under which a word's occurrences are labelled: its parts sorted, joined by spaces.
std::string label_value_of(const KnownWord& word) {
  std::vector<std::string> sorted = word.parts;
  std::sort(sorted.begin(), sorted.end());
  std::string value;
  for (const std::string& part : sorted) {
    if (!value.empty()) {
      value += ' ';
    }
    value += part;
  }
  return value;
}

bool is_separator(CharsView c, std::size_t at, std::size_t& length) {
  switch (c[at]) {
  case ' ':
  case '+':
  case ',':
  case '-':
  case '.':
  case '/':
  case '_':
    length = 1;
    return true;
  case '%':
    if (starts_with_at(c, at, U"%20")) {
      length = 3;
      return true;
    }
    return false;
  default:
    return false;
  }
}

// The end of a match of `parts` at `from`, or none.
std::optional<std::size_t> match_at(CharsView c, const std::vector<Chars>& lowered,
                                    const std::vector<Chars>& parts, std::size_t from) {
  std::size_t at = from;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      std::size_t length = 0;
      while (at < c.size() && is_separator(c, at, length)) {
        at += length;
      }
    }
    const Chars& part = parts[k];
    for (std::size_t q = 0; q < part.size();) {
      if (at >= c.size() || c[at] == LABEL_OPEN) {
        return std::nullopt;
      }
      const Chars& low = lowered[at];
      if (part.compare(q, low.size(), low) != 0) {
        return std::nullopt;
      }
      q += low.size();
      ++at;
    }
  }
  return at;
}

// Where words may start in `c`, by their first lowered character: outside labels, at the
// start or after a character that is no letter or digit.
class WordStarts {
public:
  explicit WordStarts(CharsView c) : c_(c) {
    bool in_label = false;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == LABEL_OPEN) {
        in_label = true;
      }
      if (in_label) {
        in_label = c[i] != LABEL_CLOSE;
        continue;
      }
      if (i == 0 || !is_letter_or_digit(c[i - 1])) {
        const Chars low = lower_chars(c[i]);
        if (!low.empty()) {
          firsts_.emplace_back(low[0], i);
        }
      }
    }
    std::sort(firsts_.begin(), firsts_.end());
  }

  // The word starts whose lowered first character is `first`, in the order of the text.
  std::span<const std::pair<char32_t, std::size_t>> starting_with(char32_t first) const {
    const auto from = std::lower_bound(firsts_.begin(), firsts_.end(), std::make_pair(first, 0ul));
    auto to = from;
    while (to != firsts_.end() && to->first == first) {
      ++to;
    }
    return {from, to};
  }

  // The distinct first characters, ascending.
  template <class Visit> void each_first(Visit&& visit) const {
    for (std::size_t k = 0; k < firsts_.size(); ++k) {
      if (k == 0 || firsts_[k].first != firsts_[k - 1].first) {
        visit(firsts_[k].first);
      }
    }
  }

  // Each character of the text lowered, made when a word is first tried.
  const std::vector<Chars>& lowered() {
    if (!lowered_) {
      lowered_.emplace();
      lowered_->reserve(c_.size());
      for (char32_t ch : c_) {
        lowered_->push_back(lower_chars(ch));
      }
    }
    return *lowered_;
  }

private:
  CharsView c_;
  std::vector<std::pair<char32_t, std::size_t>> firsts_;
  std::optional<std::vector<Chars>> lowered_;
};

const KnownWordIndex& word_index(Scrubber& scrubber) {
  KnownWordIndex& index = scrubber.word_index;
  if (index.words == scrubber.words.size() && index.parts.size() == scrubber.words.size()) {
    return index;
  }
  index = KnownWordIndex{};
  index.words = scrubber.words.size();
  for (std::size_t k = 0; k < scrubber.words.size(); ++k) {
    std::vector<Chars> parts;
    for (const std::string& part : scrubber.words[k].parts) {
      parts.push_back(to_chars(part));
    }
    if (!parts.empty() && !parts[0].empty()) {
      index.by_first[parts[0][0]].push_back(k);
    }
    index.parts.push_back(std::move(parts));
  }
  return index;
}

// The words that may start somewhere in the text `starts` describes, after position `after`
// in the list (all of them for none), in list order.
std::vector<std::size_t> candidate_words(const KnownWordIndex& index, const WordStarts& starts,
                                         std::optional<std::size_t> after) {
  std::vector<std::size_t> candidates;
  std::size_t lists = 0;
  starts.each_first([&](char32_t first) {
    if (auto words = index.by_first.find(first); words != index.by_first.end()) {
      ++lists;
      for (std::size_t k : words->second) {
        if (!after || k > *after) {
          candidates.push_back(k);
        }
      }
    }
  });
  // Each list is in order already.
  if (lists > 1) {
    std::sort(candidates.begin(), candidates.end());
  }
  return candidates;
}

// Replaces the occurrences of word `k` in `c`; `starts` describes `c` and is made anew after
// each replacement. Whether it replaced any.
bool apply_word(Scrubber& scrubber, const std::vector<Chars>& parts, std::size_t k, Chars& c,
                WordStarts& starts) {
  bool any = false;
  std::size_t from = 0;
  for (bool replaced = true; replaced;) {
    replaced = false;
    for (const auto& [first, at] : starts.starting_with(parts[0][0])) {
      if (at < from) {
        continue;
      }
      const std::optional<std::size_t> end = match_at(c, starts.lowered(), parts, at);
      if (!end || (*end < c.size() && is_letter_or_digit(c[*end]))) {
        continue;
      }
      const KnownWord& word = scrubber.words[k];
      const Chars label = to_chars(label_value(scrubber, word.kind, label_value_of(word)));
      c.replace(at, *end - at, label);
      from = at + label.size();
      starts = WordStarts(c);
      replaced = true;
      any = true;
      break;
    }
  }
  return any;
}

} // namespace

void add_scrub_word(Scrubber& scrubber, std::string_view word, std::string_view kind) {
  std::vector<std::string> parts = parts_of(word);
  std::size_t characters = 0;
  for (const std::string& part : parts) {
    characters += character_count(part);
  }
  if (characters < 2) {
    return;
  }
  if (scrubber.known_parts.contains(parts)) {
    return;
  }
  if (const std::size_t at = word.find('@'); at != std::string_view::npos) {
    add_scrub_word(scrubber, word.substr(0, at), "user");
  }
  if (kind == "host") {
    if (const std::size_t dot = word.find('.'); dot != std::string_view::npos) {
      add_scrub_word(scrubber, word.substr(0, dot), "host");
    }
  }
  if ((kind == "user" || kind == "email") && parts.size() >= 2) {
    for (const std::string& part : parts) {
      if (character_count(part) >= 3 && part.find('.') == std::string::npos &&
          part.find('@') == std::string::npos) {
        add_scrub_word(scrubber, part, kind);
      }
    }
  }
  // The list stays sorted longest first, equal lengths in the order they came: each entry goes
  // after every entry at least as long.
  auto insert = [&](KnownWord word) {
    scrubber.known_parts.insert(word.parts);
    const std::size_t length = byte_length(word);
    const auto at =
        std::partition_point(scrubber.words.begin(), scrubber.words.end(),
                             [&](const KnownWord& known) { return byte_length(known) >= length; });
    scrubber.words.insert(at, std::move(word));
  };
  if (parts.size() == 2) {
    insert(KnownWord{{parts[1], parts[0]}, std::string(kind)});
  }
  insert(KnownWord{std::move(parts), std::string(kind)});
}

std::string replace_known_words(Scrubber& scrubber, std::string_view text) {
  if (scrubber.words.empty()) {
    return std::string(text);
  }
  const KnownWordIndex& index = word_index(scrubber);
  Chars c = to_chars(text);
  WordStarts starts(c);
  std::vector<std::size_t> candidates = candidate_words(index, starts, std::nullopt);
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const std::size_t k = candidates[n];
    if (apply_word(scrubber, index.parts[k], k, c, starts)) {
      // A label placed makes a word start after it: words that start there may match now.
      candidates.resize(n + 1);
      const std::vector<std::size_t> later = candidate_words(index, starts, k);
      candidates.insert(candidates.end(), later.begin(), later.end());
    }
  }
  return to_text(c);
}

} // namespace quorvel::mesh::scrub
