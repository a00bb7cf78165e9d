#pragma once
// The machine's store as the authorities' tests see it: test authorities, and a store that
// update-ca-certificates compiles from its folders.

#include "quorvel/sys/system_commands.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/text_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::net {
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::write_text;

inline std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return text;
}

struct Authority {
  base::Bytes der;
  std::string thumbprint;
  std::string file; // in the server's folder
};

inline Authority authority(std::string organisation, base::Bytes serial) {
  crypto::testing::CertificateSpec spec;
  spec.organisation = std::move(organisation);
  spec.serial = std::move(serial);
  Authority made;
  made.der = crypto::testing::self_signed(spec);
  made.thumbprint = base::to_hex(crypto::certificate_thumbprint(made.der).value());
  made.file = "quorvel-" + made.thumbprint + ".crt";
  return made;
}

// The store as update-ca-certificates keeps it: the bundle holds what the folder holds, and
// what other folders hold, once it has compiled them.
class CompilingStore final : public sys::CommandRunner {
public:
  CompilingStore(fs::path folder, fs::path bundle) : folder_(std::move(folder)), bundle_(bundle) {}

  base::Result<std::string> run(const sys::SystemCommand& command) override {
    commands.push_back(sys::command_line_text(command));
    if (fails) {
      return base::Error("/usr/sbin/update-ca-certificates: it went wrong");
    }
    compile();
    return std::string();
  }
  void compile() {
    std::string bundle;
    std::error_code error;
    for (fs::directory_iterator entry(folder_, error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->is_regular_file()) {
        bundle += read_text(entry->path());
      }
    }
    for (const base::Bytes& der : elsewhere) {
      bundle += crypto::testing::to_pem(der);
    }
    write_text(bundle_, bundle);
  }

  std::vector<base::Bytes> elsewhere; // trusted from other folders
  bool fails = false;
  std::vector<std::string> commands;

private:
  fs::path folder_;
  fs::path bundle_;
};

} // namespace quorvel::net
