#include "quorvel/mesh/scrub/free_text.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

using testing::expect_scrubbed;

TEST(NetworkNames, EmailAndMacAddresses) {
  expect_scrubbed({
      {"between words", "mail ann.smith@corp.example now", "mail <email-1> now"},
      {"one letter each", "a@b", "<email-1>"},
      {"colons", "aa:bb:cc:dd:ee:ff", "<mac-1>"},
      {"dashes", "aa-bb-cc-dd-ee-ff", "<mac-1>"},
      {"dots", "aabb.ccdd.eeff", "<mac-1>"},
      {"eight pairs are an id", "01:23:45:67:89:ab:cd:ef", "<id-1>"},
      {"a clock time stays", "at 12:30:45", "at 12:30:45"},
  });
}

TEST(NetworkNames, IpAddressesByKind) {
  expect_scrubbed({
      {"private", "10.1.2.3", "<lan-ip-1>"},
      {"private with a prefix", "10.1.2.3/24", "<lan-ip-1>/24"},
      {"public", "8.8.8.8", "<ip-1>"},
      {"shared", "100.64.1.1", "<shared-ip-1>"},
      {"past the shared block", "100.128.0.1", "<ip-1>"},
      {"loopback with a port", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"unspecified", "0.0.0.0", "0.0.0.0"},
      {"leading zeros are the same address", "10.1.2.3 and 010.1.2.3", "<lan-ip-1> and <lan-ip-1>"},
      {"too large a part", "1.2.3.256", "1.2.3.256"},
      {"four digits", "1.2.3.0004", "1.2.3.0004"},
      {"three parts", "1.2.3", "1.2.3"},
      {"link-local IPv6 with a zone", "fe80::1%eth0", "<lan-ip6-1>"},
      {"IPv6 loopback", "::1", "::1"},
      {"public IPv6", "2001:db8::1", "<ip6-1>"},
      {"IPv6 written long is the same address", "2001:db8::1 2001:0db8:0:0:0:0:0:1",
       "<ip6-1> <ip6-1>"},
      {"IPv4-mapped", "::ffff:192.168.1.1", "<lan-ip-1>"},
  });
}

TEST(NetworkNames, Urls) {
  expect_scrubbed({
      {"user, host, port, path and query", "https://bob:pw@files.corp.example:8443/a/b?x=1",
       "https://<host-1>:8443/…?…"},
      {"localhost", "http://localhost:3000/", "http://localhost:3000/"},
      {"IPv6 loopback", "http://[::1]:8080/x", "http://[::1]:8080/…"},
      {"private address", "http://10.0.0.9/status", "http://<lan-ip-1>/…"},
      {"link-local IPv6", "http://[fe80::2]/", "http://[<lan-ip6-1>]/"},
      {"a download path on the website", "https://quorvel.com/downloads/linux/latest",
       "https://quorvel.com/downloads/linux/latest"},
      {"a random segment", "https://quorvel.com/downloads/x7Gq9LmZ2pRt4Kw8",
       "https://quorvel.com/…"},
      {"a sentence's end stays out", "see (https://corp.example/a).", "see (https://<host-1>/…)."},
      {"a fragment alone", "https://quorvel.com#top", "https://quorvel.com?…"},
  });
}

TEST(NetworkNames, HostNames) {
  expect_scrubbed({
      {"a server in a company domain", "build01.corp.local up", "<host-1> up"},
      {"a configuration file", "config.toml", "config.toml"},
      {"an archive", "archive.tar.gz", "archive.tar.gz"},
      {"a version", "1.2.3", "1.2.3"},
      {"zip is a top-level name", "my.files.zip", "<host-1>"},
      {"a single-letter top label", "a.b", "a.b"},
      {"a kept public host", "deb.debian.org", "deb.debian.org"},
      {"names of any script", "сервер.пример.рф", "<host-1>"},
  });
}

} // namespace
} // namespace quorvel::mesh::scrub
