/*
 * Reads the list of app runs to bring back after an update and starts them again through
 * systemd-run. read_reopen_list takes the file's text and deletes the file, parse_reopen_list
 * splits it into lines, and entry_of checks a line's session, user and hex-coded command line
 * before an entry exists. reopen_closed_apps then hands the entries one by one to reopen_app on
 * the blocking executor, which searches /proc first so that an app already running in the session
 * is not started twice. A bad line or a failed start costs that entry alone.
 */
#include "quorvel/net/install/reopening/reopen_list.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/log.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

inline constexpr std::string_view SYSTEMD_RUN = "/usr/bin/systemd-run";
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Control characters (U+0000 to U+001F, U+007F to U+009F) and the characters a shell would
// read as its own.
bool refused_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'$' || c == U'\'' || c == U'`';
}

// Decodes valid UTF-8 (checked before) into code points, to look at each character.
bool holds_refused(std::string_view text, bool refuse_shell_characters) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    char32_t c = byte;
    std::size_t length = 1;
    // The lead byte gives the length and the top bits; each following byte adds six. For C2 85,
    // 0x02 becomes 0x02 << 6 | 0x05 = 0x85, a control character that a look at single bytes would
    // not recognize.
    if (byte >= 0xF0) {
      c = byte & 0x07;
      length = 4;
    } else if (byte >= 0xE0) {
      c = byte & 0x0F;
      length = 3;
    } else if (byte >= 0xC0) {
      c = byte & 0x1F;
      length = 2;
    }
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
      c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += length;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || (refuse_shell_characters && refused_character(c))) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> session_of(std::string_view text) {
  text = proto::trim_white_space(text);
  // from_chars takes no plus sign, so one is dropped here: "+7" gives 7, while "++7" is refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint32_t session = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), session);
  // The whole text must be digits that fit 32 bits. "7x" leaves a rest, 4294967296 overflows, and
  // session 0 is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || session == 0) {
    return std::nullopt;
  }
  return session;
}

// Two digits make one byte, so "2f61" gives "/a". Empty text and an odd number of digits are
// refused.
std::optional<std::string> bytes_of_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // from_chars stops quietly at the first character that is no hex digit: "4g" reads as 4 with
    // one character left, which only the end pointer shows.
    if (error != std::errc() || end != text.data() + at + 2) {
      return std::nullopt;
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// The options to give the app again, from its words after the program; nothing when a rule
// is broken.
std::optional<std::vector<std::string>> kept_options(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  constexpr std::string_view STATE_DIR = "--state-dir";
  // Starts at 1 because word 0 is the program. Words other than the two known options are dropped
  // without refusing the entry.
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string& word = words[at];
    std::optional<std::string> value;
    if (word == "--hidden") {
      kept.push_back(word);
      continue;
    }
    if (word == STATE_DIR) {
      // The option as the last word has no value to go with it, which refuses the whole entry.
      if (at + 1 == words.size()) {
        return std::nullopt;
      }
      value = words[++at];
    } else if (word.starts_with(STATE_DIR) && word.size() > STATE_DIR.size() &&
               word[STATE_DIR.size()] == '=') {
      // The '=' must follow the name directly, so a longer option that merely begins the same way
      // is not taken for this one.
      value = word.substr(STATE_DIR.size() + 1);
    }
    if (value) {
      if (value->empty()) {
        return std::nullopt;
      }
      // Both spellings come out as two words: "--state-dir=/x" is kept as "--state-dir" and "/x".
      kept.insert(kept.end(), {std::string(STATE_DIR), *value});
    }
  }
  return kept;
}

// A line is session, user and command line, parted by tabs, with the command line in hex. Any part
// that fails its check drops the line.
std::optional<ReopenEntry> entry_of(std::string_view line, const std::string& program) {
  const std::size_t first = line.find('\t');
  // A missing first tab is carried over as npos, so the single test below covers both tabs.
  const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  auto session = session_of(line.substr(0, first));
  const std::string_view user = proto::trim_white_space(line.substr(first + 1, second - first - 1));
  if (!session || user.empty() || holds_refused(user, true)) {
    return std::nullopt;
  }
  auto bytes = bytes_of_hex(proto::trim_white_space(line.substr(second + 1)));
  if (!bytes || !base::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  // The words of /proc/<pid>/cmdline: each ends with a NUL.
  std::vector<std::string> words;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Empty words are kept, so the bytes "a", NUL, NUL give "a" and "". A last word without its
    // NUL is taken too.
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const std::string& word : words) {
    // Only control characters are refused in the words; the quotes, '$' and backquote that a user
    // name may not hold are allowed here.
    if (holds_refused(word, false)) {
      return std::nullopt;
    }
  }
  // The first word must match the program's path exactly; an app started by a relative path or
  // through a link of another name is not reopened.
  if (words.empty() || words.front() != program) {
    return std::nullopt;
  }
  auto options = kept_options(words);
  if (!options) {
    return std::nullopt;
  }
  return ReopenEntry{*session, std::string(user), std::move(*options)};
}

// A file that cannot be opened reads as empty text, so a process that ends during the /proc search
// simply fails to match.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::log::Logger reopen_log(const ReopenEntry& entry) {
  return base::log::Logger(std::string(REOPEN_LOG_TARGET))
      .with("session", entry.session)
      .with("user", entry.user);
}

} // namespace

std::vector<ReopenEntry> parse_reopen_list(std::string_view text, const fs::path& program) {
  // Text that is not valid UTF-8 anywhere gives an empty list, whereas a line that breaks another
  // rule is skipped alone.
  if (!base::is_valid_utf8(text)) {
    return {};
  }
  while (text.starts_with(BYTE_ORDER_MARK)) {
    text.remove_prefix(BYTE_ORDER_MARK.size());
  }
  std::vector<ReopenEntry> entries;
  std::set<std::uint32_t> sessions;
  const std::string program_text = program.string();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    auto entry = entry_of(line, program_text);
    // The session is recorded only once its line has passed, so a broken line does not block a
    // later good one. Among good lines for one session the first wins.
    if (entry && sessions.insert(entry->session).second) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::vector<ReopenEntry> read_reopen_list(const fs::path& folder, const fs::path& program,
                                          std::chrono::system_clock::time_point now) {
  const fs::path path = folder / REOPEN_LIST_FILE;
  std::error_code code;
  const auto written = fs::last_write_time(path, code);
  bool fresh = false;
  if (!code) {
    const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
    // A write time ahead of now counts as fresh, as after the clock was set back; the age would
    // otherwise be negative.
    fresh = now < at || now - at < REOPEN_LIST_FRESHNESS;
  }
  const std::string text = code ? std::string() : read_all(path);
  // The file goes whether it was fresh or not, and before anything is started, so a list is not
  // acted on a second time. The text has to be read before this.
  fs::remove(path, code);
  if (!fresh) {
    return {};
  }
  return parse_reopen_list(text, program);
}

bool app_runs_in_session(const ReopenHost& host, std::uint32_t uid, std::uint32_t session) {
  // The leading slash keeps sessions apart: "/session-13.scope" does not end with
  // "/session-3.scope".
  const std::string scope = fmt::format("/session-{}.scope", session);
  std::error_code code;
  for (fs::directory_iterator entry(host.proc_root, code), end; !code && entry != end;
       entry.increment(code)) {
    const std::string name = entry->path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code ignored;
    // An unreadable link gives an empty path, which passes over the process. The link is compared
    // before the files are read because it rules out nearly all processes cheaply.
    if (fs::read_symlink(entry->path() / "exe", ignored) != host.program) {
      continue;
    }
    std::istringstream status(read_all(entry->path() / "status"));
    std::string line;
    bool same_user = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) {
        // The line lists the real, effective, saved and file system ids in that order; the first,
        // the real one, is compared.
        std::istringstream ids(line.substr(4));
        std::uint32_t real = 0;
        same_user = (ids >> real) && real == uid;
        break;
      }
    }
    if (!same_user) {
      continue;
    }
    std::istringstream groups(read_all(entry->path() / "cgroup"));
    while (std::getline(groups, line)) {
      if (line.ends_with(scope)) {
        return true;
      }
    }
  }
  return false;
}

base::Result<std::string_view> reopen_app(const ReopenHost& host, const ReopenEntry& entry) {
  const auto uid = host.uid_of(entry.user);
  if (!uid) {
    return base::Error(fmt::format("there is no account {}", entry.user),
                       base::ErrorKind::NotFound);
  }
  // A match is a success with its own text, so the caller logs it as information and not as a
  // warning.
  if (app_runs_in_session(host, *uid, entry.session)) {
    return RUNS_ALREADY;
  }
  // The person's own user manager runs the app in their session's environment, with their
  // rights; it exists exactly while they are logged in.
  sys::SystemCommand command{std::string(SYSTEMD_RUN),
                             {fmt::format("--machine={}@.host", entry.user), "--user", "--collect",
                              "--quiet", host.program.string()}};
  // The kept options come after the program's path, so systemd-run passes them to the app and does
  // not read them as its own.
  command.arguments.insert(command.arguments.end(), entry.arguments.begin(), entry.arguments.end());
  if (auto ran = host.runner.run(command); !ran) {
    return ran.error();
  }
  return OPENED;
}

// The host is taken by value so that it lives in the coroutine's frame; the pointers handed to the
// blocking step stay valid across the co_await, as does the list, which the loop holds until it
// ends.
asio::awaitable<void> reopen_closed_apps(ReopenHost host, asio::any_io_executor blocking) {
  for (const ReopenEntry& entry :
       read_reopen_list(host.folder, host.program, std::chrono::system_clock::now())) {
    const ReopenHost* on = &host;
    const ReopenEntry* which = &entry;
    auto reopened =
        co_await base::run_blocking_step(blocking, [on, which] { return reopen_app(*on, *which); });
    if (reopened) {
      reopen_log(entry).info(AFTER_THE_UPDATE, *reopened);
    } else {
      reopen_log(entry).warn(NOT_OPENED_AGAIN, reopened.error().chain_text());
    }
  }
}

} // namespace quorvel::net
