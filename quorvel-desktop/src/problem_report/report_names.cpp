/*
 * Gathers the device, host, person and email names that the problem report scrubs from its text,
 * and keeps them in a TOML file between runs. read_report_names loads the earlier set, and
 * collect_report_names adds to it from session snapshots and rewrites the file when the set has
 * grown. Both go through add_report_name, which holds the rules for what may enter.
 */
#include "quorvel/desktop/problem_report/report_names.h"

#include "state_files/toml_file.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <system_error>

namespace quorvel::desktop {

namespace {

base::Error not_a_names_file(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

// An empty word counts as blank too, since all_of is true for an empty range.
bool is_blank(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

void write_names_file(const ReportNames& names) {
  std::error_code ignored;
  std::filesystem::create_directories(names.path.parent_path(), ignored);
  const std::string text = names_file_text(names.entries);
  // A failure is left for the next growth to mend.
  (void)sys::write_state_file(names.path, base::as_bytes(text), sys::FileSecrecy::Plain);
}

void add_device(ReportNames& names, const proto::Device& device) {
  add_report_name(names, device.name, DEVICE_NAME_KIND);
  add_report_name(names, device.info.hostname, HOST_NAME_KIND);
  if (device.user) {
    add_report_name(names, *device.user, EMAIL_KIND);
  }
}

} // namespace

// True means that the set grew. Blank words, invalid UTF-8 and duplicates give false, as does any
// word once the limit is reached.
bool add_report_name(ReportNames& names, std::string_view word, std::string_view kind) {
  // A word that is not UTF-8 would make the whole file unreadable.
  if (is_blank(word) || !base::is_valid_utf8(word) || names.entries.size() >= REPORT_NAMES_LIMIT) {
    return false;
  }
  return names.entries.insert(ReportName{std::string(word), std::string(kind)}).second;
}

// A document without names is a valid empty list, but a single malformed entry fails the whole
// parse and no partial list is returned.
base::Result<std::vector<ReportName>> parse_names_file(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) {
    return std::move(document.error());
  }
  std::vector<ReportName> names;
  const toml::node* list = document->get("names");
  if (list == nullptr) {
    return names;
  }
  const toml::array* array = list->as_array();
  if (array == nullptr) {
    return not_a_names_file("names is not an array");
  }
  for (const toml::node& element : *array) {
    const toml::array* pair = element.as_array();
    // The size is checked first because get gives null for an index outside the array.
    if (pair == nullptr || pair->size() != 2 || !pair->get(0)->is_string() ||
        !pair->get(1)->is_string()) {
      return not_a_names_file("an entry of names is not a word and its kind");
    }
    names.push_back({pair->get(0)->as_string()->get(), pair->get(1)->as_string()->get()});
  }
  return names;
}

std::string names_file_text(const std::set<ReportName>& entries) {
  toml::array list;
  for (const ReportName& name : entries) {
    list.push_back(toml::array{name.word, name.kind});
  }
  toml::table document;
  document.insert("names", std::move(list));
  return toml_text(document) + "\n";
}

ReportNames read_report_names(const std::filesystem::path& state_folder) {
  ReportNames names;
  // The path is set before anything can fail, so even an unreadable file leaves an empty set that
  // can be written later.
  names.path = state_folder / "reports" / NAMES_FILE;
  auto bytes = sys::read_file(names.path);
  if (!bytes) {
    return names;
  }
  const std::string_view text = base::as_text(*bytes);
  if (!base::is_valid_utf8(text)) {
    return names;
  }
  if (auto read = parse_names_file(text)) {
    for (const ReportName& name : *read) {
      add_report_name(names, name.word, name.kind);
    }
  }
  return names;
}

void collect_report_names(ReportNames& names, const SessionState& snapshot,
                          std::span<const std::string> saved_machine_names) {
  CollectedMarks marks{snapshot.devices_version, snapshot.network_name, snapshot.device_name,
                       snapshot.this_device, saved_machine_names.size()};
  // Equal marks mean that this snapshot was already collected, so repeated calls cost little.
  // Saved machine names take part by their number: going from 3 to 4 triggers a new collection.
  if (names.collected == marks) {
    return;
  }
  names.collected = std::move(marks);
  const std::size_t before = names.entries.size();
  // Order matters near the limit: with one place left, a new saved machine name gets it before the
  // session's names.
  for (const std::string& machine : saved_machine_names) {
    add_report_name(names, machine, DEVICE_NAME_KIND);
  }
  if (snapshot.network_name) {
    add_report_name(names, *snapshot.network_name, PERSON_NAME_KIND);
  }
  if (snapshot.device_name) {
    add_report_name(names, *snapshot.device_name, PERSON_NAME_KIND);
  }
  for (const proto::Device& device : snapshot.devices) {
    add_device(names, device);
  }
  if (snapshot.this_device) {
    add_device(names, *snapshot.this_device);
  }
  // Collecting never removes an entry, so a different size means new names, and an unchanged set
  // causes no write.
  if (names.entries.size() != before) {
    write_names_file(names);
  }
}

} // namespace quorvel::desktop
