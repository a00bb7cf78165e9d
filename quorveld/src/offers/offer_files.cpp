/*
 * Keeps the offers, and the control plane's answers to them, as small files in the state folder.
 * Subnet lists are text with one network per line, while the exit offer and its markers count by
 * their presence alone. Adding or withdrawing a subnet reads the whole list, changes it in memory
 * and writes it back. The functions that return a bool result say whether anything changed, which
 * lets a caller tell a repeated command from a first one.
 */
#include "quorvel/agent/offers/offer_files.h"

#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/proto/network_text.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

bool add_absent(std::vector<proto::Subnet>& subnets, const proto::Subnet& subnet) {
  if (std::ranges::find(subnets, subnet) != subnets.end()) {
    return false;
  }
  subnets.push_back(subnet);
  return true;
}

} // namespace

// A missing file reads as an empty list, but one line that does not parse fails the whole read, so
// a caller never works with part of a list. Duplicates are dropped and the first occurrence keeps
// its place.
base::Result<std::vector<proto::Subnet>> read_network_list_file(const fs::path& folder,
                                                                std::string_view name) {
  const fs::path path = folder / name;
  auto content = sys::read_file(path);
  if (!content) {
    if (content.error().is(base::ErrorKind::NotFound)) {
      return std::vector<proto::Subnet>{};
    }
    return std::move(content).context("reading {}", path.string()).error();
  }
  if (!base::is_valid_utf8(base::as_text(*content))) {
    return base::Error::of_kind(base::ErrorKind::InvalidData, "the file is not UTF-8 text")
        .context("reading {}", path.string());
  }
  std::vector<proto::Subnet> subnets;
  std::string_view text = base::as_text(*content);
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // The last line may lack a newline. Then `feed` is npos, and npos + 1 would wrap to 0 and hand
    // the same text back for ever, hence the separate case.
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    line = line.substr(0, line.find('#'));
    line = proto::trim_white_space(line);
    if (line.empty()) {
      continue;
    }
    auto subnet = proto::parse_network_text(line);
    if (!subnet) {
      return std::move(subnet).context("in {}", path.string()).error();
    }
    (void)add_absent(subnets, *subnet);
  }
  return subnets;
}

// Writes the file anew from the header and the list, so remarks added by hand are not carried
// over. The header goes in as it stands and has to consist of '#' lines or blank ones, or the next
// read fails on it.
base::Result<void> write_network_list_file(const fs::path& folder, std::string_view name,
                                           std::string_view header,
                                           const std::vector<proto::Subnet>& subnets) {
  std::string text(header);
  for (const proto::Subnet& subnet : subnets) {
    text += proto::to_string(subnet) + "\n";
  }
  // A command may be the first to write into a state folder.
  if (auto created = create_state_folder(folder); !created) {
    return created.error();
  }
  return sys::write_state_file(folder / name, base::as_bytes(text), sys::FileSecrecy::Plain);
}

base::Result<bool> add_subnet_offer(const fs::path& folder, const proto::Subnet& subnet) {
  if (auto allowed = proto::explain_reserved_network(subnet); !allowed) {
    return allowed.error();
  }
  auto offers = read_network_list_file(folder, SUBNET_OFFERS_FILE);
  if (!offers) {
    return offers.error();
  }
  // Tested before the limit, so offering a listed network again returns false even when the list
  // is full.
  if (std::ranges::find(*offers, subnet) != offers->end()) {
    return false;
  }
  // Checked before the push, so the list written here never exceeds the limit: with a limit of 3
  // and 3 networks listed, a fourth is turned away.
  if (offers->size() >= MAX_SUBNET_OFFERS) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, TOO_MANY_SUBNET_OFFERS,
                                MAX_SUBNET_OFFERS);
  }
  offers->push_back(subnet);
  if (auto written =
          write_network_list_file(folder, SUBNET_OFFERS_FILE, SUBNET_OFFERS_HEADER, *offers);
      !written) {
    return written.error();
  }
  return true;
}

base::Result<bool> withdraw_subnet_offer(const fs::path& folder, const proto::Subnet& subnet) {
  auto offers = read_network_list_file(folder, SUBNET_OFFERS_FILE);
  if (!offers) {
    return offers.error();
  }
  // std::erase returns how many entries it removed; with none the file is left untouched.
  if (std::erase(*offers, subnet) == 0) {
    return false;
  }
  if (auto written =
          write_network_list_file(folder, SUBNET_OFFERS_FILE, SUBNET_OFFERS_HEADER, *offers);
      !written) {
    return written.error();
  }
  return true;
}

// A link is not followed, so any entry of this name counts, even a dangling link. Any error, a
// lack of permission included, counts as absent.
bool offer_marker_exists(const fs::path& folder, std::string_view name) {
  std::error_code missing;
  (void)fs::symlink_status(folder / name, missing);
  return !missing;
}

// The result has three meanings: nullopt for no file and so no recorded answer, a list of the
// refused networks, and an empty list for an answer that refused nothing. A file that exists but
// cannot be read also gives the empty list.
std::optional<std::vector<proto::Subnet>> read_subnet_refused(const fs::path& folder) {
  if (!offer_marker_exists(folder, SUBNET_REFUSED_FILE)) {
    return std::nullopt;
  }
  auto refused = read_network_list_file(folder, SUBNET_REFUSED_FILE);
  return refused ? std::move(*refused) : std::vector<proto::Subnet>{};
}

// A failed removal is ignored: while the file remains, announce_subnet_offers keeps telling the
// control plane of the empty list, and each recorded answer tries the removal again.
void remove_subnet_refused_file(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / SUBNET_REFUSED_FILE, ignored);
}

// Stricter than offer_marker_exists: a folder or a link of this name is not an offer.
bool exit_offer_exists(const fs::path& folder) {
  std::error_code unreadable;
  return fs::symlink_status(folder / EXIT_OFFER_FILE, unreadable).type() ==
             fs::file_type::regular &&
         !unreadable;
}

base::Result<bool> offer_exit(const fs::path& folder) {
  if (exit_offer_exists(folder)) {
    return false;
  }
  if (auto created = create_state_folder(folder); !created) {
    return created.error();
  }
  if (auto written = sys::write_state_file(
          folder / EXIT_OFFER_FILE, base::as_bytes(EXIT_OFFER_TEXT), sys::FileSecrecy::Plain);
      !written) {
    return written.error();
  }
  return true;
}

base::Result<bool> withdraw_exit_offer(const fs::path& folder) {
  std::error_code failed;
  // fs::remove returns false without an error when there is no such file, so "nothing was offered"
  // and "could not remove" stay apart.
  const bool removed = fs::remove(folder / EXIT_OFFER_FILE, failed);
  if (failed) {
    return base::error_from_code(failed).context("removing the offer");
  }
  return removed;
}

void remove_exit_marker_files(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / EXIT_REFUSED_FILE, ignored);
  fs::remove(folder / EXIT_KNOWN_FILE, ignored);
}

} // namespace quorvel::agent
