#pragma once
// A real SMTP server for the tests of the code mail: Debian's aiosmtpd, started by the test on
// loopback with certificates of a test authority, and keeping what it receives in a folder
// (mail_catcher.py beside this file). The server answers only a client that logs in.

#include "quorvel/transport/testing/netns.h"

#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/testing/temp_folder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::control::testing {

inline constexpr const char* MAIL_USER = "mailer";
inline constexpr const char* MAIL_PASSWORD = "pass word 1";
inline constexpr const char* PYTHON = "/usr/bin/python3";

// Why the server cannot run here, or empty.
inline std::string mail_server_missing() {
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
    return "python3-aiosmtpd is not installed";
  }
  return {};
}

// A port of 127.0.0.1 that nothing listens on just now.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1:`port` of the caller's namespace and,
// with `greeting`, greets as the test's SMTP server does (so another program that got the port
// first is not taken for it).
inline bool answers_on(std::uint16_t port, bool greeting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (answers && greeting) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string line(256, '\0');
    const ssize_t got = ::recv(fd, line.data(), line.size(), 0);
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    answers = line.starts_with("220 ") && line.find("Python SMTP") != std::string::npos;
  }
  ::close(fd);
  return answers;
}

// A test authority, a second one that signed nothing here, and the server's certificate for
// "localhost" with its key, as PEM files in `folder`.
struct MailCertificates {
  explicit MailCertificates(const std::filesystem::path& folder)
      : ca(folder / "ca.pem"), other_ca(folder / "other-ca.pem"), cert(folder / "server.pem"),
        key(folder / "server.key") {
    crypto::testing::CertificateSpec authority_spec;
    authority_spec.organisation = "Quorvel test mail authority";
    authority_spec.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                                  crypto::testing::basic_constraints(true, std::nullopt)}};
    const auto authority = crypto::testing::TestAuthority::make(authority_spec);
    authority_spec.serial = base::Bytes(16, 0x22);
    const auto other = crypto::testing::TestAuthority::make(authority_spec);
    auto server_key = crypto::P256Key::generate();
    EXPECT_TRUE(server_key);
    crypto::testing::CertificateSpec server_spec;
    server_spec.organisation = "mail server";
    server_spec.serial = base::Bytes(16, 0x33);
    server_spec.dns_names = {"localhost"};
    auto server = crypto::testing::make_x509(server_spec, server_key->native_handle(),
                                             authority.key.get(), authority.cert.get());
    write(ca, crypto::testing::to_pem(authority.der));
    write(other_ca, crypto::testing::to_pem(other.der));
    write(cert, crypto::testing::to_pem(crypto::testing::to_der(server.get())));
    write(key, server_key->private_pem());
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path ca;
  std::filesystem::path other_ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};

enum class MailTls { None, StartTls, FromTheStart };

// One message as the server took it.
struct ReceivedMail {
  std::string sender;
  std::string recipients;
  // The message's bytes as they arrived.
  std::string message;

  // What follows the header fields.
  std::string body() const { return message.substr(message.find("\r\n\r\n") + 4); }
  bool has_header(const std::string& line) const {
    return message.substr(0, message.find("\r\n\r\n") + 2).find(line + "\r\n") != std::string::npos;
  }
};

// The server process, on 127.0.0.1:`port` of network namespace `netns` (none: this one's).
class MailServer {
public:
  MailServer(const MailCertificates& certs, const std::filesystem::path& inbox, MailTls tls,
             std::uint16_t port, std::optional<std::string> netns = std::nullopt)
      : inbox_(inbox), tls_(tls), port_(port), netns_(std::move(netns)) {
    std::filesystem::create_directories(inbox_);
    std::vector<std::string> args;
    if (netns_) {
      args = {"ip", "netns", "exec", *netns_};
    }
    args.insert(args.end(), {PYTHON, "-m", "aiosmtpd", "-n", "-l",
                             "127.0.0.1:" + std::to_string(port), "-c", "mail_catcher.Catcher"});
    if (tls == MailTls::StartTls) {
      args.insert(args.end(), {"--tlscert", certs.cert.string(), "--tlskey", certs.key.string()});
    } else if (tls == MailTls::FromTheStart) {
      args.insert(args.end(),
                  {"--smtpscert", certs.cert.string(), "--smtpskey", certs.key.string()});
    }
    args.insert(args.end(), {inbox_.string(), MAIL_USER, MAIL_PASSWORD});
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::string python_path =
        std::string("PYTHONPATH=") + QUORVEL_SOURCE_DIR + "/quorvel-control/tests";
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("PYTHONPATH=")) {
        env.push_back(*entry);
      }
    }
    env.push_back(python_path.data());
    env.push_back(nullptr);
    started_ = ::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), env.data()) == 0;
  }
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;
  ~MailServer() {
    if (started_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Whether the server listens within a few seconds of its start.
  bool ready() const {
    if (!started_) {
      return false;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
      bool up = false;
      if (netns_) {
        // A namespace of the test's own, where nothing else listens; the server may speak TLS.
        transport::testing::NamespacePair::in_namespace(*netns_,
                                                        [&] { up = answers_on(port_, false); });
      } else {
        up = answers_on(port_, tls_ != MailTls::FromTheStart);
      }
      if (up) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Every message taken so far, in the order taken.
  std::vector<ReceivedMail> received() const {
    std::vector<ReceivedMail> mails;
    for (int n = 1;; ++n) {
      std::ifstream file(inbox_ / (std::to_string(n) + ".mail"), std::ios::binary);
      if (!file) {
        return mails;
      }
      ReceivedMail mail;
      std::getline(file, mail.sender);
      std::getline(file, mail.recipients);
      std::string empty;
      std::getline(file, empty);
      std::ostringstream rest;
      rest << file.rdbuf();
      mail.message = rest.str();
      mails.push_back(std::move(mail));
    }
  }

private:
  std::filesystem::path inbox_;
  MailTls tls_;
  std::uint16_t port_;
  std::optional<std::string> netns_;
  pid_t pid_ = 0;
  bool started_ = false;
};

} // namespace quorvel::control::testing
