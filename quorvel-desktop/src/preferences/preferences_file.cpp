/*
 * Reads and writes the preferences as a TOML file and keeps the start at sign-in entry of the
 * system. Reading is strict: one value of the wrong type fails the whole file, and the store then
 * starts from defaults. The setters change the store in memory first and then write the full file
 * again, so the store is the source of what is saved. Whether the app starts at sign-in is not in
 * the file but is asked of the system.
 */
#include "quorvel/desktop/preferences/preferences_file.h"

#include "quorvel/desktop/state_files/settings_file.h"

#include "state_files/toml_file.h"

#include "quorvel/sys/autostart.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/log.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::desktop {
namespace {

base::Error invalid_preferences(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

// TOML allows bare keys made of ASCII letters, digits, "_" and "-"; other keys need quotes. So
// home-1 stays as it is, while "my net" and an empty key are written as quoted strings.
std::string quoted_key(const std::string& key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? key : toml_string(key);
}

// A missing key is not an error and leaves `into` untouched, which is how the defaults in Prefs
// survive in a file without that key.
base::Result<void> read_flag(const toml::table& table, std::string_view key, bool& into) {
  if (const toml::node* node = table.get(key)) {
    if (!node->is_boolean()) {
      return invalid_preferences(fmt::format("{} is not true or false", key));
    }
    into = node->as_boolean()->get();
  }
  return base::ok();
}

base::Result<std::string> read_text(const toml::node& node, std::string_view key) {
  if (!node.is_string()) {
    return invalid_preferences(fmt::format("{} is not a string", key));
  }
  return node.as_string()->get();
}

base::Result<WebsiteChoice> read_website(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return invalid_preferences("website is not a table");
  }
  WebsiteChoice website;
  // Both fields are required: a website with a control but no address fails, since half a choice
  // cannot be used.
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"control", &website.control}, {"address", &website.address}}) {
    const toml::node* value = table->get(key);
    if (value == nullptr) {
      return invalid_preferences(fmt::format("the website has no {}", key));
    }
    auto text = read_text(*value, key);
    if (!text) {
      return std::move(text.error());
    }
    *field = std::move(*text);
  }
  return website;
}

base::Result<std::map<std::string, std::uint64_t>> read_cleared(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return invalid_preferences("activity_cleared is not a table");
  }
  std::map<std::string, std::uint64_t> cleared;
  for (const auto& [key, value] : *table) {
    const auto* mark = value.as_integer();
    // TOML integers are signed, so a negative mark is refused before the cast, which would turn -1
    // into the largest 64-bit number.
    if (mark == nullptr || mark->get() < 0) {
      return invalid_preferences(
          fmt::format("the activity mark of {} is not a number from 0", key.str()));
    }
    cleared.emplace(std::string(key.str()), static_cast<std::uint64_t>(mark->get()));
  }
  return cleared;
}

// Starts from default Prefs and overwrites what the document holds. Keys it does not look for are
// ignored. The first wrong value returns an error in place of the partly filled Prefs, so callers
// never see a mix.
base::Result<Prefs> read_prefs(const toml::table& document) {
  Prefs prefs;
  for (auto [key, flag] : std::initializer_list<std::pair<std::string_view, bool*>>{
           {"keep_running", &prefs.keep_running},
           {"keep_running_chosen", &prefs.keep_running_chosen},
           {"notify", &prefs.notify}}) {
    if (auto read = read_flag(document, key, *flag); !read) {
      return std::move(read.error());
    }
  }
  if (const toml::node* node = document.get("private_network")) {
    auto text = read_text(*node, "private_network");
    if (!text) {
      return std::move(text.error());
    }
    prefs.private_network = std::move(*text);
  }
  if (const toml::node* node = document.get("text_size")) {
    const auto* size = node->as_integer();
    // The range is checked on the wide integer before narrowing; otherwise 65536 would be stored
    // as 0.
    if (size == nullptr || size->get() < 0 ||
        size->get() > std::numeric_limits<std::uint16_t>::max()) {
      return invalid_preferences("text_size is not a number from 0 to 65535");
    }
    prefs.text_size = static_cast<std::uint16_t>(size->get());
  }
  if (const toml::node* node = document.get("website")) {
    auto website = read_website(*node);
    if (!website) {
      return std::move(website.error());
    }
    prefs.website = std::move(*website);
  }
  if (const toml::node* node = document.get("activity_cleared")) {
    auto cleared = read_cleared(*node);
    if (!cleared) {
      return std::move(cleared.error());
    }
    prefs.activity_cleared = std::move(*cleared);
  }
  return prefs;
}

base::Result<Prefs> read_file_prefs(const std::filesystem::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::move(bytes.error());
  }
  const std::string_view text = base::as_text(*bytes);
  // Checked before parsing, so a file with broken encoding gets its own message.
  if (!base::is_valid_utf8(text)) {
    return invalid_preferences("the file is not UTF-8 text");
  }
  return parse_preferences_toml(text);
}

sys::AutostartEntry sign_in_entry(const LaunchInfo& launch) {
  return {std::string(AUTOSTART_NAME), "Quorvel", sign_in_command(launch)};
}

// Writes the full Prefs of the store, not just the changed field, and puts the same user-facing
// context on a failure from whichever setter called it.
base::Result<void> saved(const PreferencesStore& store) {
  return write_preferences_file(store.prefs, store.folder).context("{}", SETTINGS_NOT_SAVED);
}

} // namespace

// The words are kept apart instead of joined into one line, so a path with spaces remains one
// argument. The state folder is passed on when this launch has one, so the app started at sign-in
// uses the same folder.
std::vector<std::string> sign_in_command(const LaunchInfo& launch) {
  std::vector<std::string> words{launch.program.string()};
  if (launch.state_folder) {
    words.emplace_back("--state-dir");
    words.push_back(launch.state_folder->string());
  }
  words.emplace_back("--hidden");
  return words;
}

bool start_at_sign_in_enabled(const LaunchInfo& launch) {
  return sys::autostart_entry_enabled(sign_in_entry(launch));
}

base::Result<Prefs> parse_preferences_toml(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) {
    return std::move(document.error());
  }
  return read_prefs(*document);
}

std::string preferences_toml(const Prefs& prefs) {
  // The plain keys must come before the first table header, because TOML assigns each key after a
  // header to that table. Moving text_size below [website] would make it a field of the website,
  // and it would be lost on the next read.
  std::string text = fmt::format("keep_running = {}\nkeep_running_chosen = {}\nnotify = {}\n",
                                 prefs.keep_running, prefs.keep_running_chosen, prefs.notify);
  if (prefs.private_network) {
    text += fmt::format("private_network = {}\n", toml_string(*prefs.private_network));
  }
  text += fmt::format("text_size = {}\n", prefs.text_size);
  if (prefs.website) {
    text += fmt::format("\n[website]\ncontrol = {}\naddress = {}\n",
                        toml_string(prefs.website->control), toml_string(prefs.website->address));
  }
  // Written even with no marks; an empty table reads back as an empty map.
  text += "\n[activity_cleared]\n";
  for (const auto& [control, mark] : prefs.activity_cleared) {
    text += fmt::format("{} = {}\n", quoted_key(control), mark);
  }
  return text;
}

// A file that is missing or cannot be read is not reported here: the store keeps default
// preferences.
PreferencesStore read_preferences_file(const std::filesystem::path& folder,
                                       std::optional<LaunchInfo> launch) {
  PreferencesStore store{folder, std::move(launch), {}, false, false};
  if (auto prefs = read_file_prefs(folder / PREFERENCES_FILE)) {
    store.prefs = std::move(*prefs);
  }
  // Without launch information there is no entry to look up, so the flag is false.
  store.start_at_sign_in = store.launch && start_at_sign_in_enabled(*store.launch);
  return store;
}

// The callback tells replace_settings_file whether the file at a path can still be read as
// preferences, by the same strict reading that is used at start.
base::Result<void> write_preferences_file(const Prefs& prefs, const std::filesystem::path& folder) {
  return replace_settings_file(
      folder, PREFERENCES_FILE, DAMAGED_PREFERENCES_FILE, preferences_toml(prefs),
      [](const std::filesystem::path& path) { return read_file_prefs(path).has_value(); });
}

base::Result<void> set_website_link(PreferencesStore& store, std::string control,
                                    std::string address) {
  WebsiteChoice website{std::move(control), std::move(address)};
  // An unchanged choice returns early and spares a write of the file.
  if (store.prefs.website == website) {
    return base::ok();
  }
  store.prefs.website = std::move(website);
  return saved(store);
}

// No value clears the choice, and the key is then left out of the file.
base::Result<void> save_private_network_choice(PreferencesStore& store,
                                               std::optional<std::string> control) {
  if (store.prefs.private_network == control) {
    return base::ok();
  }
  store.prefs.private_network = std::move(control);
  return saved(store);
}

// A mark replaces the earlier one for this control; no mark removes the entry.
base::Result<void> set_activity_cleared(PreferencesStore& store, const std::string& control,
                                        std::optional<std::uint64_t> mark) {
  if (mark) {
    store.prefs.activity_cleared.insert_or_assign(control, *mark);
  } else {
    store.prefs.activity_cleared.erase(control);
  }
  return saved(store);
}

// The private network and website choices outlive a reset, so they are moved into the fresh
// defaults before the store is overwritten. Text size, flags and activity marks go back to their
// defaults.
base::Result<void> reset_preferences(PreferencesStore& store) {
  Prefs defaults;
  defaults.private_network = std::move(store.prefs.private_network);
  defaults.website = std::move(store.prefs.website);
  store.prefs = std::move(defaults);
  // The file goes first: if it cannot be written, the function returns and the sign-in entry is
  // left as it was.
  if (auto written = saved(store); !written) {
    return written;
  }
  if (store.start_at_sign_in) {
    return set_start_at_sign_in(store, false);
  }
  return base::ok();
}

base::Result<void> set_start_at_sign_in(PreferencesStore& store, bool on) {
  if (!store.launch) {
    store.start_at_sign_in = false;
    return base::Error(std::string(OWN_PROGRAM_NOT_FOUND)).context("{}", SIGN_IN_START_NOT_CHANGED);
  }
  base::Result<void> changed = on ? sys::enable_autostart_entry(sign_in_entry(*store.launch))
                                  : sys::disable_autostart_entry(AUTOSTART_NAME);
  // Asked again after both success and failure, so the flag follows what the system has and not
  // what was requested.
  store.start_at_sign_in = start_at_sign_in_enabled(*store.launch);
  return std::move(changed).context("{}", SIGN_IN_START_NOT_CHANGED);
}

} // namespace quorvel::desktop
