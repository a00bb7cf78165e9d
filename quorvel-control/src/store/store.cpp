#include "quorvel/control/store/store.h"

#include "store/last_seen_behind.h"
#include "store/repairs.h"
#include "store/schema.h"
#include "store/sqlite_connection.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/utf8_text.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <system_error>

namespace quorvel::control {
namespace {

namespace fs = std::filesystem;

StoreError open_failure(std::string message) {
  return StoreError::db(DbError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, std::move(message)});
}

// The file and the two SQLite makes beside it in WAL mode. SQLite gives those the rights of
// the database file, so a database file made 0600 here keeps all three private.
base::Result<void> make_files_private(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    // Private from its first moment; one that appeared meanwhile is kept as it is.
    base::Result<void> created = sys::write_new_file(path, {}, sys::FileSecrecy::Secret);
    if (!created && created.error().kind() != base::ErrorKind::AlreadyExists) {
      return open_failure(fmt::format("cannot create {}", path.string())).to_error();
    }
  }
  constexpr fs::perms PRIVATE = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    const fs::file_status status = fs::status(file, error);
    if (error || !fs::exists(status) || (status.permissions() & ~PRIVATE) == fs::perms::none) {
      continue;
    }
    fs::permissions(file, PRIVATE, fs::perm_options::replace, error);
    if (error) {
      return open_failure(fmt::format("making {} private: {}", file.string(), error.message()))
          .to_error();
    }
  }
  return {};
}

} // namespace

Store::Store(std::unique_ptr<detail::SqliteConnection> conn)
    : conn_(std::move(conn)), last_seen_(std::make_unique<detail::LastSeenBehind>()) {}
Store::Store(Store&& other) noexcept = default;

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    write_kept_last_seen();
    conn_ = std::move(other.conn_);
    last_seen_ = std::move(other.last_seen_);
    signed_ = std::move(other.signed_);
  }
  return *this;
}

Store::~Store() {
  write_kept_last_seen();
}

void Store::write_kept_last_seen() {
  if (conn_ && last_seen_) {
    static_cast<void>(last_seen_->write(*conn_));
  }
}

base::Result<Store> open_store(const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos || !base::is_valid_utf8(native)) {
    return StoreError::db(DbError{SQLITE_MISUSE, SQLITE_MISUSE, std::string(INVALID_PATH_TEXT)})
        .to_error();
  }
  // An absolute path never starts with "file:", so URI file names cannot change which file a
  // path names.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return open_failure(fmt::format("{}: {}", native, error.message())).to_error();
  }
  if (!fs::exists(absolute.parent_path(), error)) {
    base::Result<void> folder = sys::create_private_folder(absolute.parent_path());
    if (!folder) {
      return open_failure(folder.error().chain_text()).to_error();
    }
  }
  if (base::Result<void> made = make_files_private(absolute); !made) {
    return std::move(made.error());
  }

  base::Result<std::unique_ptr<detail::SqliteConnection>> conn =
      detail::SqliteConnection::open(absolute);
  if (!conn) {
    return std::move(conn.error());
  }
  // FULL flushes the log at every commit, so an acknowledged change survives a power loss, not
  // only a crash of the program.
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (base::Result<void> set = (*conn)->execute_script(pragma); !set) {
      return std::move(set.error());
    }
  }
  if (base::Result<void> schema = detail::create_and_migrate(**conn); !schema) {
    return std::move(schema.error());
  }
  Store store(std::move(*conn));
  if (base::Result<void> repaired = detail::run_repairs(store.connection(), system_random());
      !repaired) {
    return std::move(repaired.error());
  }
  return store;
}

} // namespace quorvel::control
