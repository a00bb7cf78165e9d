#pragma once
// The passwords this machine keeps for its accounts for commands: one file per account in the
// folder `run-as-passwords` of the agent's state folder (0600 in a 0700 folder), sealed with
// AES-256-GCM under the machine key of the state folder, so that a copied file alone gives
// nothing away.
//
// A kept record is the account as the system names it, a NUL byte, the password version in
// decimal, a NUL byte and the password. Plain copies of a record are wiped once sealed or read.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::account {

inline constexpr std::string_view KEPT_PASSWORDS_FOLDER = "run-as-passwords";
// Bound to every sealed record, so that no other secret sealed under the machine key can stand
// in for a kept password.
inline constexpr std::string_view KEPT_PASSWORD_LABEL = "quorvel run-as kept pw v1";
static_assert(KEPT_PASSWORD_LABEL.size() == 25);

// One kept password; wipes the password when it goes.
struct KeptPassword {
  std::string account;
  std::uint32_t version = 0;
  std::string password;

  KeptPassword() = default;
  KeptPassword(std::string account, std::uint32_t version, std::string password)
      : account(std::move(account)), version(version), password(std::move(password)) {}
  KeptPassword(const KeptPassword&) = delete;
  KeptPassword& operator=(const KeptPassword&) = delete;
  KeptPassword(KeptPassword&&) = default;
  KeptPassword& operator=(KeptPassword&&) = default;
  ~KeptPassword();
};

// An account of the accounts for commands as the runners and the accounts check see it.
struct AccountRecord {
  // The account logs on with a password kept here.
  bool password = false;
  // The account as the system names it (".\name", "DOMAIN\name" or "name").
  std::string account;
  // The setting's name of the account, which names its file.
  std::string name;
  // The password version the setting expects.
  std::uint32_t version = 0;
};

// "this machine waits for the newest password of <name> from an admin".
inline constexpr std::string_view WAITS_FOR_NEWEST_PASSWORD =
    "this machine waits for the newest password of {} from an admin";
inline constexpr std::string_view NO_KEPT_PASSWORD =
    "this machine has no password for {}: an admin gives it with `qv account password {}` or "
    "from the app";

// The account's name with every character but "-", "0"-"9" and "a"-"z" dropped; "_" when none
// is left.
std::string kept_password_file_name(std::string_view name);
std::filesystem::path kept_password_path(const std::filesystem::path& state_dir,
                                         std::string_view name);

// `plain` sealed under the machine key of `state_dir` (made there when missing): a fresh
// 12-byte nonce and the AES-256-GCM ciphertext with its tag.
base::Result<base::Bytes> protect_kept_bytes(const std::filesystem::path& state_dir,
                                             base::ByteView plain);
// The inverse; fails with kind InvalidData when the bytes were not sealed here.
base::Result<base::Bytes> unprotect_kept_bytes(const std::filesystem::path& state_dir,
                                               base::ByteView sealed);

// The kept record of `name`; none when there is no file, it does not open, or it is not a
// record (a version that is not decimal or does not fit in 32 bits, a missing NUL).
std::optional<KeptPassword> read_run_as_password(const std::filesystem::path& state_dir,
                                                 std::string_view name);
// Keeps `password` for `account` (its account text and version), 0600, through a temporary
// file and a rename. Fails with the system's error.
base::Result<void> store_run_as_password(const std::filesystem::path& state_dir,
                                         const AccountRecord& account, std::string_view password);
// The kept version when the kept record is for `account.account` (ASCII case ignored).
std::optional<std::uint32_t> stored_password_version(const std::filesystem::path& state_dir,
                                                     const AccountRecord& account);

// What a logon of `account` uses: no password (it needs none), the kept password of the
// version the setting expects, or the text why there is none.
struct NoPasswordNeeded {};
struct PasswordRefusal {
  std::string text;
};
using PasswordForAccount = std::variant<NoPasswordNeeded, KeptPassword, PasswordRefusal>;
PasswordForAccount password_for_account(const std::filesystem::path& state_dir,
                                        const AccountRecord& account);

// Removes every entry of the folder that is not the file of a name in `keep`. A missing folder
// is nothing to do; the first failure (a listing, a removal, a folder inside) ends the sweep.
base::Result<void> sweep_kept_passwords(const std::filesystem::path& state_dir,
                                        const std::vector<std::string>& keep);

} // namespace quorvel::account
