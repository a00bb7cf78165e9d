// The detectors that find network identities in free text: URLs, e-mail addresses, MAC
// addresses, IPv6 and IPv4 addresses and host names, each labelled by its kind.

#include "quorvel/mesh/scrub/free_text.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "quorvel/base/ascii_text.h"

#include "detectors.h"

#include <algorithm>
#include <array>

namespace quorvel::mesh::scrub {
namespace {

bool in_v4_block(const base::Ipv4Address& address, std::uint8_t a, std::uint8_t b, unsigned bits) {
  const std::uint32_t value = (std::uint32_t{address.octets[0]} << 24) |
                              (std::uint32_t{address.octets[1]} << 16) |
                              (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
  const std::uint32_t block = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  // Shifting a 32-bit value by 32 is undefined, so zero bits needs its own case.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (value & mask) == (block & mask);
}

std::optional<base::Ipv4Address> parse_dotted_ipv4(CharsView text) {
  base::Ipv4Address address;
  std::size_t part = 0;
  std::size_t from = 0;
  // The loop runs one step past the last character and treats the end like a dot, which closes the
  // fourth part.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != '.') {
      if (!is_ascii_digit(text[at])) {
        return std::nullopt;
      }
      continue;
    }
    const std::size_t length = at - from;
    // Empty parts, as in "1..2", fail here. The part limit also protects the write into octets,
    // and three digits at most keep the value far from overflow.
    if (length < 1 || length > 3 || part >= 4) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t k = from; k < at; ++k) {
      value = value * 10 + static_cast<unsigned>(text[k] - '0');
    }
    if (value > 255) {
      return std::nullopt;
    }
    address.octets[part++] = static_cast<std::uint8_t>(value);
    from = at + 1;
  }
  if (part != 4) {
    return std::nullopt;
  }
  return address;
}

// A zone such as "%eth0" is refused, so callers must take it off before they call. The colon test
// keeps dotted IPv4 text away from the parser.
std::optional<base::Ipv6Address> parse_ipv6(CharsView text) {
  if (text.find(':') == CharsView::npos || text.find('%') != CharsView::npos) {
    return std::nullopt;
  }
  auto parsed = base::IpAddress::parse(to_text(text));
  if (!parsed || !parsed->is_v6()) {
    return std::nullopt;
  }
  return *parsed->v6();
}

bool is_kept_url_path(std::string_view host, std::string_view path) {
  const std::string lower_host = base::lower_case(host);
  const std::string lower_path = base::lower_case(path);
  const std::string_view website = product_website_host();
  // Matches the website itself or a subdomain. The dot test stops a longer name that merely ends
  // in the same letters, and the size test before it keeps the index from wrapping.
  const bool on_website = lower_host == website ||
                          (lower_host.size() > website.size() && lower_host.ends_with(website) &&
                           lower_host[lower_host.size() - website.size() - 1] == '.');
  if (on_website) {
    constexpr std::array<std::string_view, 4> KEPT{"/updates/", "/download/", "/downloads/",
                                                   "/releases/"};
    return std::any_of(KEPT.begin(), KEPT.end(),
                       [&](std::string_view kept) { return lower_path.starts_with(kept); });
  }
  return lower_host == code_hosting_host() && lower_path.starts_with(own_repository_path());
}

// Empty segments pass, so leading, double and trailing slashes do no harm. A segment of 40 bytes
// or more fails even if it is made of words.
bool path_reads_like_words(std::string_view path) {
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    const std::string_view segment = path.substr(from, slash - from);
    if (!segment.empty() && (segment.size() >= 40 || !looks_like_words(segment))) {
      return false;
    }
    // After the last segment this becomes size + 1, which ends the loop.
    from = slash + 1;
  }
  return true;
}

// Tries the cases in order: hosts that stay as written, IPv4, IPv6, localhost, and anything else
// as a "host" label. The address cases must come before the last one, or an address would lose its
// more exact label kind.
std::string url_host(Scrubber& scrubber, std::string_view host) {
  if (host.empty() || is_kept_public_host(host) || is_one_label(host)) {
    return std::string(host);
  }
  const Chars chars = to_chars(host);
  if (auto v4 = parse_dotted_ipv4(chars)) {
    return label_ipv4_address(scrubber, *v4);
  }
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) {
    bare.remove_prefix(1);
  }
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) {
    bare.remove_suffix(1);
  }
  // Without a percent sign find returns npos and the whole text is kept.
  bare = bare.substr(0, bare.find('%'));
  if (auto v6 = parse_ipv6(to_chars(bare))) {
    return "[" + label_ipv6_address(scrubber, *v6) + "]";
  }
  if (base::ascii_lower(host) == "localhost") {
    return std::string(host);
  }
  return label_value(scrubber, "host", host);
}

// Compared with a lower-cased ending by scrub_host_name for names of three or more parts. The
// array size is written out, so a new entry needs a new count.
constexpr std::array<std::string_view, 51> FILE_ENDINGS{
    "gz",   "js",   "log",  "txt",   "exe",   "dll",    "pdb",    "ps1",  "msi",  "pkg",  "dmg",
    "deb",  "rpm",  "tar",  "zst",   "png",   "jpg",    "css",    "pem",  "crt",  "cer",  "cfg",
    "ini",  "tmp",  "dat",  "csv",   "pdf",   "bak",    "yml",    "xml",  "pid",  "svg",  "ico",
    "mp4",  "toml", "json", "jpeg",  "html",  "conf",   "lock",   "docx", "xlsx", "pptx", "yaml",
    "sock", "wasm", "icns", "dylib", "plist", "sqlite", "service"};

} // namespace

std::string label_ipv4_address(Scrubber& scrubber, const base::Ipv4Address& address) {
  const std::string text = base::IpAddress(address).to_string();
  const bool broadcast = std::all_of(address.octets.begin(), address.octets.end(),
                                     [](std::uint8_t b) { return b == 255; });
  const bool unspecified = std::all_of(address.octets.begin(), address.octets.end(),
                                       [](std::uint8_t b) { return b == 0; });
  if (in_v4_block(address, 127, 0, 8) || unspecified || broadcast) {
    return text;
  }
  if (in_v4_block(address, 10, 0, 8) || in_v4_block(address, 172, 16, 12) ||
      in_v4_block(address, 192, 168, 16) || in_v4_block(address, 169, 254, 16)) {
    return label_value(scrubber, "lan-ip", text);
  }
  if (in_v4_block(address, 100, 64, 10)) {
    return label_value(scrubber, "shared-ip", text);
  }
  return label_value(scrubber, "ip", text);
}

std::string label_ipv6_address(Scrubber& scrubber, const base::Ipv6Address& address) {
  const base::IpAddress ip(address);
  if (ip.is_unspecified() || ip.is_loopback()) {
    return ip.to_string();
  }
  const base::IpAddress unmapped = ip.unmapped();
  if (const base::Ipv4Address* v4 = unmapped.v4()) {
    return label_ipv4_address(scrubber, *v4);
  }
  const std::uint8_t first = address.octets[0];
  // The first test is fe80::/10, where 0xbf & 0xc0 is still 0x80; the second is fc00::/7, which
  // takes in both 0xfc and 0xfd.
  if ((first == 0xfe && (address.octets[1] & 0xc0) == 0x80) || (first & 0xfe) == 0xfc) {
    return label_value(scrubber, "lan-ip6", ip.to_string());
  }
  return label_value(scrubber, "ip6", ip.to_string());
}

std::optional<ScrubMatch> scrub_url(Scrubber& scrubber, CharsView c, std::size_t i) {
  const std::size_t scheme = run_length(c, i, [](char32_t ch) {
    return is_ascii_letter_or_digit(ch) || ch == '+' || ch == '-' || ch == '.';
  });
  if (scheme == 0 || !starts_with_at(c, i + scheme, U"://")) {
    return std::nullopt;
  }
  const std::size_t rest_start = i + scheme + 3;
  std::size_t rest_end = rest_start;
  while (rest_end < c.size()) {
    const char32_t ch = c[rest_end];
    if (is_space(ch) || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '`') {
      break;
    }
    ++rest_end;
  }
  // Closing punctuation usually belongs to the sentence around the URL, so it is left out of the
  // match and stays in the text.
  while (rest_end > rest_start) {
    const char32_t last = c[rest_end - 1];
    if (last != ')' && last != ',' && last != '.' && last != ':' && last != ';' && last != ']' &&
        last != '}') {
      break;
    }
    --rest_end;
  }
  const std::string rest = to_text(c.substr(rest_start, rest_end - rest_start));
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string authority = rest.substr(0, authority_end);
  const std::string path_part = rest.substr(authority_end);
  // The last '@' is the divider, so a password that contains one is dropped whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority = authority.substr(at + 1);
  }
  std::string host = authority;
  std::string port;
  if (authority.starts_with('[')) {
    if (const std::size_t close = authority.find(']'); close != std::string::npos) {
      host = authority.substr(0, close + 1);
      // Colons inside the brackets belong to the address, so the search for a port starts after
      // the closing bracket.
      port = authority.substr(close + 1);
    }
  } else if (const std::size_t colon = authority.find(':');
             colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos &&
             std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                         authority.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // A port is split off only at a single colon followed by digits. An IPv6 address without
    // brackets has several colons and stays whole for url_host.
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  std::string replacement = to_text(c.substr(i, scheme)) + "://" + url_host(scrubber, host) + port;
  const std::string path =
      path_part.substr(0, std::min(path_part.find_first_of("?#"), path_part.size()));
  // A path is written out only when both the host and path are on the kept list and each segment
  // reads like words; a lone slash reveals nothing and stays.
  if (path == "/" ||
      (!path.empty() && is_kept_url_path(host, path) && path_reads_like_words(path))) {
    replacement += path;
  } else if (!path.empty()) {
    replacement += "/\u2026";
  }
  // A query and a fragment are both replaced by the same mark, even when there is only a '#'.
  if (path_part.find_first_of("?#") != std::string::npos) {
    replacement += "?\u2026";
  }
  return ScrubMatch{rest_end - i, std::move(replacement)};
}

std::optional<ScrubMatch> scrub_email_address(Scrubber& scrubber, CharsView c, std::size_t i) {
  const std::size_t local = run_length(c, i, [](char32_t ch) {
    return is_letter_or_digit(ch) || ch == '%' || ch == '+' || ch == '-' || ch == '.' || ch == '_';
  });
  if (local == 0 || i + local >= c.size() || c[i + local] != '@') {
    return std::nullopt;
  }
  std::size_t domain = run_length(c, i + local + 1, [](char32_t ch) {
    return is_letter_or_digit(ch) || ch == '-' || ch == '.' || ch == '_';
  });
  while (domain > 0 && (c[i + local + domain] == '-' || c[i + local + domain] == '.')) {
    --domain;
  }
  if (domain == 0) {
    return std::nullopt;
  }
  const std::size_t length = local + 1 + domain;
  return ScrubMatch{length, label_value(scrubber, "email", to_text(c.substr(i, length)))};
}

std::optional<ScrubMatch> scrub_mac_or_ipv6_address(Scrubber& scrubber, CharsView c,
                                                    std::size_t i) {
  // Dotted form: aabb.ccdd.eeff.
  if (i + 14 <= c.size() && run_length(c, i, is_hex_digit) >= 4 && c[i + 4] == '.' &&
      run_length(c, i + 5, is_hex_digit) >= 4 && c[i + 9] == '.' &&
      run_length(c, i + 10, is_hex_digit) >= 4 &&
      (i + 14 == c.size() || !is_letter_or_digit(c[i + 14]))) {
    // The three groups of four digits and two dots make 14 characters. Each group is exactly four
    // long, since a dot or the end of the word must follow it.
    return ScrubMatch{14, label_value(scrubber, "mac", to_text(c.substr(i, 14)))};
  }
  const std::size_t first = run_length(c, i, is_hex_digit);
  if ((first == 1 || first == 2) && i + first < c.size() &&
      (c[i + first] == ':' || c[i + first] == '-')) {
    const char32_t separator = c[i + first];
    std::size_t groups = 0;
    bool all_pairs = true;
    bool too_long = false;
    std::size_t end = i;
    for (;;) {
      const std::size_t length = run_length(c, end, is_hex_digit);
      // Three or more hex digits cannot be one byte, so the text is left for the IPv6 attempt
      // below.
      if (length >= 3) {
        too_long = true;
        break;
      }
      all_pairs = all_pairs && length == 2;
      ++groups;
      end += length;
      // The separator is taken only when a digit follows, so a colon that ends a phrase stays
      // outside the match. It must also be the same character throughout.
      if (end + 1 < c.size() && c[end] == separator && is_hex_digit(c[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    if (!too_long && (end >= c.size() || !is_letter_or_digit(c[end]))) {
      // Six groups make a MAC address, even with single digits. Seven or more full pairs become an
      // "id" before IPv6 is tried, while "1:2:3:4:5:6:7:8" has no pairs and goes on to the IPv6
      // parser. A time like 12:30:45 has three groups and gets no label here.
      const char* kind = groups == 6 ? "mac" : (groups >= 7 && all_pairs ? "id" : nullptr);
      if (kind != nullptr) {
        return ScrubMatch{end - i, label_value(scrubber, kind, to_text(c.substr(i, end - i)))};
      }
    }
  }
  const std::size_t run =
      run_length(c, i, [](char32_t ch) { return is_hex_digit(ch) || ch == ':' || ch == '.'; });
  // An IPv6 address has at least two colons, so "12:30" leaves here without any parsing.
  if (std::count(c.begin() + static_cast<std::ptrdiff_t>(i),
                 c.begin() + static_cast<std::ptrdiff_t>(i + run), U':') < 2) {
    return std::nullopt;
  }
  // Tries the longest text first and gives up one character at a time: "fe80::1:" fails at 8 and
  // parses at 7, leaving the colon in place.
  for (std::size_t length = run; length >= 2; --length) {
    if (c[i + length - 1] == '.') {
      continue;
    }
    if (length == run && i + run < c.size() && is_ascii_letter_or_digit(c[i + run])) {
      continue;
    }
    const std::optional<base::Ipv6Address> address = parse_ipv6(c.substr(i, length));
    if (!address) {
      continue;
    }
    std::size_t end = i + length;
    if (end < c.size() && c[end] == '%') {
      // The zone is part of the match but not of the label, so it disappears from the output.
      end += 1 + run_length(c, end + 1, [](char32_t ch) {
               return is_ascii_letter_or_digit(ch) || ch == '-' || ch == '.' || ch == '_';
             });
    }
    // A shorter prefix must not cut a word in two. In "fe80::12zz" the prefix "fe80::1" parses,
    // but the '2' after it makes the whole attempt fail.
    if (end < c.size() && is_letter_or_digit(c[end])) {
      return std::nullopt;
    }
    return ScrubMatch{end - i, label_ipv6_address(scrubber, *address)};
  }
  return std::nullopt;
}

std::optional<ScrubMatch> scrub_ipv4_address(Scrubber& scrubber, CharsView c, std::size_t i) {
  std::size_t run = run_length(c, i, [](char32_t ch) { return is_ascii_digit(ch) || ch == '.'; });
  while (run > 0 && c[i + run - 1] == '.') {
    --run;
  }
  const CharsView text = c.substr(i, run);
  if (std::count(text.begin(), text.end(), U'.') != 3 ||
      (i + run < c.size() && is_letter_or_digit(c[i + run]))) {
    return std::nullopt;
  }
  const std::optional<base::Ipv4Address> address = parse_dotted_ipv4(text);
  if (!address) {
    return std::nullopt;
  }
  std::size_t end = i + run;
  std::string suffix;
  if (end < c.size() && c[end] == '/') {
    const std::size_t digits = run_length(c, end + 1, is_ascii_digit);
    // A prefix length such as "/24" stays readable after the label. With three or more digits the
    // slash and what follows are left out of the match.
    if (digits == 1 || digits == 2) {
      suffix = to_text(c.substr(end, 1 + digits));
      end += 1 + digits;
    }
  }
  return ScrubMatch{end - i, label_ipv4_address(scrubber, *address) + suffix};
}

std::optional<ScrubMatch> scrub_host_name(Scrubber& scrubber, CharsView c, std::size_t i) {
  // Label marks count as part of the run, so a name in which some parts are already labels is
  // still seen as one name.
  std::size_t run = run_length(c, i, [](char32_t ch) {
    return is_letter_or_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == LABEL_OPEN ||
           ch == LABEL_CLOSE;
  });
  while (run > 0 && (c[i + run - 1] == '-' || c[i + run - 1] == '.')) {
    --run;
  }
  const std::string t = to_text(c.substr(i, run));
  // The views point into t, which must stay unchanged while they are in use.
  std::vector<std::string_view> labels;
  for (std::size_t from = 0;;) {
    const std::size_t dot = t.find('.', from);
    labels.push_back(std::string_view(t).substr(from, dot == std::string::npos ? dot : dot - from));
    if (dot == std::string::npos) {
      break;
    }
    from = dot + 1;
  }
  if (labels.size() < 2) {
    return std::nullopt;
  }
  const std::string_view last = labels.back();
  const Chars last_chars = to_chars(last);
  // The length is counted in characters, not bytes, so that one non-ASCII letter does not pass for
  // two.
  const bool valid_top = (last_chars.size() >= 2 &&
                          std::all_of(last_chars.begin(), last_chars.end(),
                                      [](char32_t ch) { return base::is_alphabetic(ch); })) ||
                         last.starts_with("xn--") || is_one_label(last);
  if (has_known_file_extension(t)) {
    // Two parts with a file ending, like "agent.log", are a file name. Longer names are refused
    // only for the endings in FILE_ENDINGS; the others can still be hosts.
    if (labels.size() == 2) {
      return std::nullopt;
    }
    const std::string ending = base::ascii_lower(last);
    if (std::find(FILE_ENDINGS.begin(), FILE_ENDINGS.end(), ending) != FILE_ENDINGS.end()) {
      return std::nullopt;
    }
  }
  if (!valid_top || std::any_of(labels.begin(), labels.end(),
                                [](std::string_view label) { return label.empty(); })) {
    return std::nullopt;
  }
  // A kept host stays as written, whole: its labels are not looked at again one by one.
  if (is_kept_public_host(t)) {
    return ScrubMatch{run, t};
  }
  for (std::string_view label : labels) {
    if (is_one_label(label)) {
      continue;
    }
    // Digits in all parts but the last, as in "1.5.beta", mean a version or a quantity rather than
    // a host.
    const bool numbered =
        is_ascii_digit(c[i]) &&
        std::all_of(labels.begin(), labels.end() - 1, [](std::string_view l) {
          return std::all_of(l.begin(), l.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        });
    if (numbered) {
      return std::nullopt;
    }
    return ScrubMatch{run, label_value(scrubber, "host", t)};
  }
  // Reached when all the parts are labels already, which leaves nothing to replace.
  return std::nullopt;
}

} // namespace quorvel::mesh::scrub
