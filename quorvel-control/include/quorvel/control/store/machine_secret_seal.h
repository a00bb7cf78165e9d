#pragma once
// The store's secrets sealed under this machine's key: AES-256-GCM with a fresh random nonce per
// secret, the machine key read (or made once) in the control plane's state folder.

#include "quorvel/control/store/secret_seal.h"

#include "quorvel/crypto/secret.h"
#include "quorvel/sys/machine_key.h"

#include <filesystem>

namespace quorvel::control {

class MachineSecretSeal final : public SecretSeal {
public:
  // Reads the machine key of `key_folder`, making it the first time.
  static base::Result<MachineSecretSeal> open_key(const std::filesystem::path& key_folder);

  // Nonce, then the sealed secret and its tag.
  base::Result<base::Bytes> seal(std::string_view secret) const override;
  // Fails with InvalidData for a form that another key sealed or that was changed since.
  base::Result<std::string> open(base::ByteView sealed) const override;

private:
  explicit MachineSecretSeal(crypto::SecretBytes<sys::MACHINE_KEY_BYTES> key)
      : key_(std::move(key)) {}

  crypto::SecretBytes<sys::MACHINE_KEY_BYTES> key_;
};

} // namespace quorvel::control
