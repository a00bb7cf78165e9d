#include "quorvel/account/kept_passwords.h"

#include "quorvel/sys/machine_key.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/aes_gcm.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

namespace quorvel::account {

namespace fs = std::filesystem;

namespace {

base::ByteView label_bytes() {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(KEPT_PASSWORD_LABEL.data()),
                        KEPT_PASSWORD_LABEL.size());
}

base::Result<crypto::SecretBytes<sys::MACHINE_KEY_BYTES>> machine_key(const fs::path& state_dir) {
  crypto::SecretBytes<sys::MACHINE_KEY_BYTES> fresh;
  crypto::random_bytes(fresh.span());
  crypto::SecretBytes<sys::MACHINE_KEY_BYTES> key;
  if (base::Result<void> read =
          sys::read_machine_key(state_dir, std::as_const(fresh).span(), key.span());
      !read) {
    return std::move(read.error());
  }
  return key;
}

void wipe(base::Bytes& bytes) {
  crypto::secure_zero(bytes);
}

} // namespace

KeptPassword::~KeptPassword() {
  std::fill(password.begin(), password.end(), '\0');
}

std::string kept_password_file_name(std::string_view name) {
  std::string file;
  for (char c : name) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      file.push_back(c);
    }
  }
  return file.empty() ? std::string("_") : file;
}

fs::path kept_password_path(const fs::path& state_dir, std::string_view name) {
  return state_dir / std::string(KEPT_PASSWORDS_FOLDER) / kept_password_file_name(name);
}

base::Result<base::Bytes> protect_kept_bytes(const fs::path& state_dir, base::ByteView plain) {
  auto key = machine_key(state_dir);
  if (!key) {
    return std::move(key.error()).context("protecting a kept password");
  }
  std::array<std::uint8_t, crypto::GCM_NONCE_BYTES> nonce{};
  crypto::random_bytes(nonce);
  auto sealed = crypto::aes256_gcm_seal(crypto::Aes256Key(key->data(), crypto::AES256_KEY_BYTES),
                                        nonce, label_bytes(), plain);
  if (!sealed) {
    return std::move(sealed.error()).context("protecting a kept password");
  }
  base::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<base::Bytes> unprotect_kept_bytes(const fs::path& state_dir, base::ByteView sealed) {
  if (sealed.size() < crypto::GCM_NONCE_BYTES + crypto::GCM_TAG_BYTES) {
    return base::Error("the kept password is cut short", base::ErrorKind::InvalidData);
  }
  auto key = machine_key(state_dir);
  if (!key) {
    return std::move(key.error()).context("opening a kept password");
  }
  base::Bytes plain;
  if (base::Result<void> opened =
          crypto::aes256_gcm_open(crypto::Aes256Key(key->data(), crypto::AES256_KEY_BYTES),
                                  crypto::GcmNonce(sealed.data(), crypto::GCM_NONCE_BYTES),
                                  label_bytes(), sealed.subspan(crypto::GCM_NONCE_BYTES), plain);
      !opened) {
    return std::move(opened.error()).context("opening a kept password");
  }
  return plain;
}

std::optional<KeptPassword> read_run_as_password(const fs::path& state_dir, std::string_view name) {
  // Read close-on-exec, as every file of the agent: a command started meanwhile must not hold it.
  base::Result<base::Bytes> sealed = sys::read_file(kept_password_path(state_dir, name));
  if (!sealed) {
    return std::nullopt;
  }
  base::Result<base::Bytes> plain = unprotect_kept_bytes(state_dir, *sealed);
  if (!plain) {
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  std::size_t first = text.find('\0');
  std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  std::optional<KeptPassword> kept;
  if (second != std::string_view::npos) {
    std::string_view digits = text.substr(first + 1, second - first - 1);
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
    }
    std::uint32_t version = 0;
    auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (!digits.empty() && failed == std::errc{} && end == digits.data() + digits.size()) {
      kept.emplace(std::string(text.substr(0, first)), version,
                   std::string(text.substr(second + 1)));
    }
  }
  wipe(*plain);
  return kept;
}

base::Result<void> store_run_as_password(const fs::path& state_dir, const AccountRecord& account,
                                         std::string_view password) {
  std::string record = account.account;
  record.push_back('\0');
  record += std::to_string(account.version);
  record.push_back('\0');
  record += password;
  base::Bytes plain(record.begin(), record.end());
  std::fill(record.begin(), record.end(), '\0');
  base::Result<base::Bytes> sealed = protect_kept_bytes(state_dir, plain);
  wipe(plain);
  if (!sealed) {
    return std::move(sealed.error());
  }
  fs::path path = kept_password_path(state_dir, account.name);
  std::error_code failed;
  fs::create_directories(path.parent_path(), failed);
  if (failed) {
    return base::Error(failed.message()).context("creating {}", path.parent_path().string());
  }
  fs::permissions(path.parent_path(), fs::perms::owner_all, failed);
  return sys::write_state_file(path, *sealed, sys::FileSecrecy::Secret);
}

std::optional<std::uint32_t> stored_password_version(const fs::path& state_dir,
                                                     const AccountRecord& account) {
  std::optional<KeptPassword> kept = read_run_as_password(state_dir, account.name);
  if (!kept || !base::ascii_equal_ignoring_case(kept->account, account.account)) {
    return std::nullopt;
  }
  return kept->version;
}

PasswordForAccount password_for_account(const fs::path& state_dir, const AccountRecord& account) {
  if (!account.password) {
    return NoPasswordNeeded{};
  }
  std::optional<KeptPassword> kept = read_run_as_password(state_dir, account.name);
  if (kept && base::ascii_equal_ignoring_case(kept->account, account.account)) {
    if (kept->version == account.version) {
      return std::move(*kept);
    }
    return PasswordRefusal{fmt::format(fmt::runtime(WAITS_FOR_NEWEST_PASSWORD), account.name)};
  }
  return PasswordRefusal{fmt::format(fmt::runtime(NO_KEPT_PASSWORD), account.name, account.name)};
}

base::Result<void> sweep_kept_passwords(const fs::path& state_dir,
                                        const std::vector<std::string>& keep) {
  fs::path folder = state_dir / std::string(KEPT_PASSWORDS_FOLDER);
  std::error_code failed;
  fs::directory_iterator entries(folder, failed);
  if (failed == std::errc::no_such_file_or_directory) {
    return {};
  }
  if (failed) {
    return base::Error(failed.message()).context("listing {}", folder.string());
  }
  for (const fs::directory_entry& entry : entries) {
    std::string file = entry.path().filename().string();
    bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& name) {
      return kept_password_file_name(name) == file;
    });
    if (kept) {
      continue;
    }
    if (entry.is_directory(failed)) {
      return base::Error("it is a folder").context("removing {}", entry.path().string());
    }
    if (!fs::remove(entry.path(), failed) && failed &&
        failed != std::errc::no_such_file_or_directory) {
      return base::Error(failed.message()).context("removing {}", entry.path().string());
    }
  }
  return {};
}

} // namespace quorvel::account
