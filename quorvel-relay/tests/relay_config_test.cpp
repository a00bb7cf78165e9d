/*
 * Follows command-line arguments on their way to a RelayConfig, which takes two steps.
 * parse_command_line turns argv into a command, or into an exit status when there is nothing to
 * run; build_relay_config then turns a Cli and the settings into serving mode, addresses, link and
 * access keys, or into an error. The RelayCommandLine tests end after the first step, while the
 * fixture's `build` goes through both with a state directory in a temporary folder. Addresses are
 * compared as text, and no test here starts a relay.
 */
#include "quorvel/relay/command_line.h"
#include "quorvel/relay/relay_config.h"

#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/sys/state_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

// The program name goes in before the pointers are taken: argv borrows from the strings in `args`,
// and a later insert could move them.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvel-relay");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Has to return a value, so it cannot use ASSERT: a refused command line marks the test as failed
// here and goes on with a default Cli.
Cli cli_of(std::vector<std::string> args) {
  ParsedCommandLine parsed = parse(std::move(args));
  EXPECT_TRUE(parsed.command && std::holds_alternative<Cli>(*parsed.command));
  return parsed.command ? std::get<Cli>(*parsed.command) : Cli{};
}

TEST(RelayCommandLine, DefaultsAndCheck) {
  Cli cli = cli_of({});
  EXPECT_EQ(cli.https_bind.to_string(), "[::]:443");
  EXPECT_EQ(cli.quic_bind.to_string(), "[::]:7842");
  EXPECT_FALSE(cli.http_bind);
  EXPECT_FALSE(cli.hostname);

  ParsedCommandLine check = parse({"check", "https://relay.example/#key"});
  ASSERT_TRUE(check.command);
  ASSERT_TRUE(std::holds_alternative<Check>(*check.command));
  EXPECT_EQ(std::get<Check>(*check.command).relay, "https://relay.example/#key");
  // No wait was given, so this is the default; the second argument of the next command line
  // replaces it with 3.
  EXPECT_EQ(std::get<Check>(*check.command).wait_seconds, 15u);

  check = parse({"check", "http://localhost:3340", "3"});
  ASSERT_TRUE(check.command);
  EXPECT_EQ(std::get<Check>(*check.command).wait_seconds, 3u);
}

// A result without a command tells the program to end at once with `exit_status`. That is 2 for
// arguments that are wrong or do not go together, and 0 for --help and --version, which are no
// mistakes but leave nothing to run.
TEST(RelayCommandLine, ParserRefusesWhatDoesNotGoTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"--key without --cert", {"--hostname", "h", "--key", "k.pem"}, 2},
      {"--cert without --key", {"--hostname", "h", "--cert", "c.pem"}, 2},
      {"--acme-staging without --acme-contact", {"--hostname", "h", "--acme-staging"}, 2},
      {"--behind-proxy without --hostname", {"--behind-proxy"}, 2},
      {"--dev with a certificate", {"--dev", "--cert", "c.pem", "--key", "k.pem"}, 2},
      {"--acme-contact with --cert", {"--acme-contact", "a@b", "--cert", "c", "--key", "k"}, 2},
      {"--behind-proxy with --acme-contact",
       {"--hostname", "h", "--behind-proxy", "--acme-contact", "a@b"},
       2},
      {"an option with check", {"--hostname", "h", "check", "https://h/#k"}, 2},
      {"check without a relay", {"check"}, 2},
      {"a wait that is no number", {"check", "https://h/#k", "soon"}, 2},
      {"a negative wait", {"check", "https://h/#k", "-1"}, 2},
      {"not a socket address", {"--https-bind", "localhost:443"}, 2},
      {"an unknown option", {"--verbose"}, 2},
      {"help", {"--help"}, 0},
      {"version", {"--version"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine parsed = parse(c.args);
    EXPECT_FALSE(parsed.command);
    EXPECT_EQ(parsed.exit_status, c.status);
  }
}

class RelayConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    pki_ = transport::testing::make_test_pki({"relay.test"}).value();
    write("cert.pem", pki_.chain_pem);
    write("key.pem", pki_.key_pem);
  }

  std::string path(const std::string& name) const { return (temp_.path() / name).string(); }
  std::string state() const { return path("state"); }

  // A failed ASSERT ends this function alone; the calling test is marked as failed but runs on.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(
        sys::create_and_write_file(path(name), base::as_bytes(text), sys::FileSecrecy::Secret));
  }

  // The state directory is always the one in the test's folder. `settings_` is read at the time of
  // the call, so a test that wants other ACME directories sets them before it builds.
  base::Result<RelayConfig> build(std::vector<std::string> args) {
    args.push_back("--state-dir");
    args.push_back(state());
    return build_relay_config(cli_of(std::move(args)), settings_);
  }

  base::testing::TempFolder temp_;
  transport::testing::TestPki pki_;
  RelaySettings settings_;
};

TEST_F(RelayConfigTest, DevModeIsPlainHttpForEveryDeviceAndTouchesNoState) {
  auto config = build({"--dev"});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->mode, ServingMode::Development);
  EXPECT_EQ(config->http_bind.to_string(), "0.0.0.0:3340");
  EXPECT_FALSE(config->tls);
  EXPECT_FALSE(config->quic_bind);
  EXPECT_FALSE(config->access);
  // The relay listens on all IPv4 addresses, but without --hostname the link says localhost. In
  // the second build both the host name and port 8080 go into the link.
  EXPECT_EQ(config->link, "http://localhost:3340");
  // The directory was named with --state-dir and still is not made, as a development relay keeps
  // no keys.
  EXPECT_FALSE(std::filesystem::exists(state()));

  config = build({"--dev", "--hostname", "relay.test", "--http-bind", "127.0.0.1:8080"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->link, "http://relay.test:8080");
}

TEST_F(RelayConfigTest, ModesNeedAHostnameAndACertificateSource) {
  // The parser accepts both of these command lines; what is missing shows when the configuration
  // is built. The first lacks host name and certificate alike and is told about the host name, so
  // that is looked at first.
  auto config = build({});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain_text(), NEEDS_HOSTNAME);
  config = build({"--hostname", "relay.test"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain_text(), NEEDS_CERTIFICATE);
}

TEST_F(RelayConfigTest, BehindAProxyListensOnLoopbackWithKeys) {
  auto config = build({"--hostname", "relay.test", "--behind-proxy"});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->mode, ServingMode::BehindProxy);
  EXPECT_EQ(config->http_bind.to_string(), "127.0.0.1:3340");
  EXPECT_FALSE(config->tls);
  EXPECT_FALSE(config->quic_bind);
  ASSERT_TRUE(config->access);
  // The state folder starts out empty, so the build makes one key and writes it to the file that
  // is read back below.
  EXPECT_EQ(config->access->key_count(), 1u);
  auto keys = load_access_keys(std::filesystem::path(state()) / ACCESS_KEYS_FILE);
  ASSERT_TRUE(keys);
  // HTTPS and no port, although the relay itself speaks plain HTTP on 3340: devices reach it
  // through the proxy.
  EXPECT_EQ(config->link, "https://relay.test/#" + keys->front());
}

TEST_F(RelayConfigTest, FixedCertificateNamesItsPortUnless443) {
  auto config =
      build({"--hostname", "relay.test", "--cert", path("cert.pem"), "--key", path("key.pem")});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->mode, ServingMode::FixedCertificate);
  EXPECT_EQ(config->http_bind.to_string(), "0.0.0.0:80");
  ASSERT_TRUE(config->tls);
  EXPECT_EQ(config->tls->https_bind.to_string(), "[::]:443");
  ASSERT_TRUE(config->tls->server);
  EXPECT_EQ(config->quic_bind->to_string(), "[::]:7842");
  // Port 443 is the default of HTTPS and is left out of the address; 8443 in the next build is
  // not, and shows up in the link.
  EXPECT_EQ(config->relay_address, "https://relay.test");

  // With --open no random key follows a '#', so the link can be compared as a whole.
  config = build({"--hostname", "relay.test", "--cert", path("cert.pem"), "--key", path("key.pem"),
                  "--https-bind", "[::]:8443", "--open"});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->link, "https://relay.test:8443");
  EXPECT_FALSE(config->access);
}

TEST_F(RelayConfigTest, OpenRelayReadsAndMakesNoKeysFile) {
  auto config = build(
      {"--hostname", "relay.test", "--cert", path("cert.pem"), "--key", path("key.pem"), "--open"});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->link.find('#'), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(state()) / ACCESS_KEYS_FILE));
}

TEST_F(RelayConfigTest, CertificateProblemsNameTheFile) {
  // Three files that fail at different points: a sound key that belongs to another certificate, a
  // PEM file that holds certificates but no key, and certificate markers around text that does not
  // decode.
  write("other-key.pem", transport::testing::make_test_pki({"other.test"}).value().key_pem);
  write("no-key.pem", pki_.chain_pem);
  write("garbage.pem",
        "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no certificate file", path("missing.pem"), path("key.pem"),
       "opening " + path("missing.pem")},
      {"not a certificate", path("garbage.pem"), path("key.pem"),
       "reading certificates from " + path("garbage.pem")},
      {"a key file without a key", path("cert.pem"), path("no-key.pem"),
       "reading private key " + path("no-key.pem")},
      {"no key file", path("cert.pem"), path("missing.pem"),
       "reading private key " + path("missing.pem")},
      {"another certificate's key", path("cert.pem"), path("other-key.pem"),
       "certificate and key do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build({"--hostname", "relay.test", "--cert", c.cert, "--key", c.key});
    ASSERT_FALSE(config);
    // Compares the outermost message and not the chain, so the causes beneath it are not pinned by
    // this test.
    EXPECT_EQ(config.error().message(), c.want);
  }
}

TEST_F(RelayConfigTest, AcmeModeMakesItsCacheAndRegistersTheContact) {
  // The two URLs differ in their path, so the test can see which directory was picked: production
  // by default, staging with --acme-staging.
  settings_.acme.production = "https://127.0.0.1:1/production";
  settings_.acme.staging = "https://127.0.0.1:1/staging";
  auto config = build({"--hostname", "relay.test", "--acme-contact", "ops@relay.test",
                       "--https-bind", "127.0.0.1:8443"});
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->mode, ServingMode::Acme);
  ASSERT_TRUE(config->tls && config->tls->acme);
  EXPECT_EQ(config->tls->acme->directory_url, "https://127.0.0.1:1/production");
  // The command line takes a bare mail address; the configuration holds it as a mailto: URL.
  EXPECT_EQ(config->tls->acme->contact, "mailto:ops@relay.test");
  EXPECT_EQ(config->tls->acme->domain, "relay.test");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(state()) / CERTS_FOLDER));
  EXPECT_TRUE(config->tls->server);
  EXPECT_EQ(config->relay_address, "https://relay.test:8443");

  config =
      build({"--hostname", "relay.test", "--acme-contact", "ops@relay.test", "--acme-staging"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tls->acme->directory_url, "https://127.0.0.1:1/staging");
}

TEST_F(RelayConfigTest, KeysFileProblemsEndTheStart) {
  // An existing keys file without a key is an error and is not filled with a new one. The comment
  // line in it does not count as a key.
  std::filesystem::create_directories(state());
  write("state/access-keys", "# nothing here\n");
  auto config = build({"--hostname", "relay.test", "--behind-proxy"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain_text(),
            fmt::format("{} holds no access key; delete the file to get a new one",
                        (std::filesystem::path(state()) / "access-keys").string()));
}

} // namespace
} // namespace quorvel::relay
