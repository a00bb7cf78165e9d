#pragma once
// The control plane's store: its one SQLite database, `control.db`, in the state folder.
//
// It keeps networks, devices, people, join keys, rules, settings, the stored signed rules, the
// activity log, HTTPS asks, accounts for commands, offers and the connection map. The file
// holds sign-in secrets, console link keys and sealed passwords, so it and its `-wal` and
// `-shm` files are readable by the owner alone (0600), and a folder the store creates for it
// is 0700; nothing of their content is logged.
//
// One connection per `Store`, in write-ahead-log mode with every commit flushed to the disk
// before it returns, foreign keys enforced and a busy timeout of 5 s: the running server keeps its
// `Store` behind one mutex, and the control plane's commands open their own on the same file beside
// it; a writer that meets another's transaction waits up to the timeout, then fails as busy. The
// store itself takes no locks.
//
// Devices' last-seen times alone are written behind, up to a second late (`devices.h`); the
// `Store` keeps them until then and writes what it still keeps when it closes.

#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

namespace detail {
class LastSeenBehind;
class SqliteConnection;
} // namespace detail

// The name of the database file in the control plane's state folder.
inline constexpr std::string_view STORE_FILE_NAME = "control.db";

class Store {
public:
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  // Writes the last-seen times it still keeps (a failure is dropped: they are the ones a crash
  // may lose), then closes the connection.
  ~Store();

  // The connection, for the store's own operations (its type is private to this component).
  detail::SqliteConnection& connection() { return *conn_; }

  // The verified signed rules of each network, filled on demand and replaced only after the
  // transaction that stored a new version has committed.
  using KnownCache = std::map<std::string, std::shared_ptr<const mesh::Known>, std::less<>>;
  KnownCache& known_rules() { return signed_; }

  // The devices' last-seen times not yet written.
  detail::LastSeenBehind& last_seen_behind() { return *last_seen_; }

private:
  friend base::Result<Store> open_store(const std::filesystem::path& path);
  explicit Store(std::unique_ptr<detail::SqliteConnection> conn);
  void write_kept_last_seen();

  std::unique_ptr<detail::SqliteConnection> conn_;
  std::unique_ptr<detail::LastSeenBehind> last_seen_;
  KnownCache signed_;
};

// Opens `path` (the full path of `control.db`), creating the file, and its folder with mode
// 0700 when that is missing. The tables, indexes and trigger are created where missing, every
// missing column is added, and the repairs that bring rows of older versions up to date run.
// Nothing is returned before every step has succeeded; the first failure is returned and the
// connection closed. Fails with `Db` (a path that is not UTF-8 or holds a NUL character, a
// file that cannot be created or is not a database, a full disk, a lock held beyond the busy
// timeout) or with the error of a repair.
base::Result<Store> open_store(const std::filesystem::path& path);

// Whether the network's rules are signed by its admins' devices: it has a row in `trust`.
base::Result<bool> has_signed_rules(Store& store, std::string_view network);

} // namespace quorvel::control
