#pragma once
// The store every fuzz input is asked against: written once into a scratch folder and put
// back after an input that changed it, by writing a copy of its pages, kept in memory, over it.

#include "quorvel/control/store/store.h"

#include "store/sqlite_connection.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace quorvel::fuzzing {

class OfficeStore {
public:
  // `write` fills the database file it is given before the store opens it; `prefix` names the
  // scratch folder.
  template <class Write> OfficeStore(std::string_view prefix, Write&& write) {
    // On a memory file system where there is one: the store flushes every commit.
    namespace fs = std::filesystem;
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      std::abort();
    }
    folder_ = name;
    const fs::path path = folder_ / "control.db";
    write(path);
    base::Result<control::Store> opened = control::open_store(path);
    if (!opened) {
      std::abort();
    }
    store_ = std::make_shared<control::Store>(std::move(*opened));
    SQLite::Backup(office_, database()).executeStep();
    unchanged_ = database().getTotalChanges();
  }
  OfficeStore(const OfficeStore&) = delete;
  OfficeStore& operator=(const OfficeStore&) = delete;
  ~OfficeStore() {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::shared_ptr<control::Store>& store() const { return store_; }

  // The office as written, again, if the last input changed it.
  void put_back() {
    if (database().getTotalChanges() != unchanged_) {
      SQLite::Backup(database(), office_).executeStep();
      unchanged_ = database().getTotalChanges();
    }
    store_->known_rules().clear();
  }

private:
  SQLite::Database& database() { return store_->connection().database(); }

  std::filesystem::path folder_;
  std::shared_ptr<control::Store> store_;
  SQLite::Database office_{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  int unchanged_ = 0;
};

} // namespace quorvel::fuzzing
