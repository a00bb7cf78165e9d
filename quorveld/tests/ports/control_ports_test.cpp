/*
 * Checks the text file that keeps, per peer, the ports a control plane allows, and the removal of
 * entries from a list of HTTPS fronts. The file's first line is the control plane's id, and each
 * further line is a peer id, a blank and a port list. The tests go from a single line, through
 * reading whole files, to writing one and reading it back. Each uses its own temporary folder, so
 * no file passes from one to another.
 */
#include "quorvel/agent/ports/control_ports.h"

#include "quorvel/agent/https/https_choices.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::agent {
namespace {

// A well-formed id of 64 hex digits, used as a peer in the line test and as the control plane in
// the file tests.
const std::string ID = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

TEST(ControlPortsFile, RemovingIsQuietWhetherOrNotTheFileIsThere) {
  base::testing::TempFolder folder;
  remove_control_ports_file(folder.path());
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is removed.
  std::ofstream(folder.path() / CONTROL_PORTS_FILE) << ID << " 22\n";
  remove_control_ports_file(folder.path());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / CONTROL_PORTS_FILE));
}

TEST(ControlPortsFile, ReadsAnIdAndThePortListAfterTheFirstBlank) {
  struct Case {
    const char* name;
    std::string line;
    // Empty means the line is rejected. An empty list of ranges is something else: a valid entry,
    // written "none", for a peer without ports.
    std::optional<proto::PortRanges> want;
  };
  const Case cases[] = {
      {"one entry", ID + " 22,8000-8100", proto::PortRanges{{22, 22}, {8000, 8100}}},
      {"a second blank belongs to the list", ID + "  443", proto::PortRanges{{443, 443}}},
      {"all ports", ID + " all", proto::PortRanges{{1, 65535}}},
      {"no ports", ID + " none", proto::PortRanges{}},
      {"no blank", ID, std::nullopt},
      {"not an id", "3d4017c3 22", std::nullopt},
      {"a port out of range", ID + " 70000", std::nullopt},
      {"a range upside down", ID + " 90-80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = parse_control_ports_line(c.line);
    // Asserted first, so that `*c.want` is read only when there is a value.
    ASSERT_EQ(entry.has_value(), c.want.has_value());
    if (entry) {
      EXPECT_EQ(entry->peer.to_string(), ID);
      EXPECT_EQ(entry->ports, *c.want);
    }
  }
}

TEST(ControlPortsFile, KeepsTheListOfItsOwnControlPlaneOnly) {
  const crypto::EndpointId control = crypto::EndpointId::parse(ID).value();
  const std::string peer_a(64, 'a');
  const std::string peer_b(64, 'b');
  const crypto::EndpointId a = crypto::EndpointId::parse(peer_a).value();
  const crypto::EndpointId b = crypto::EndpointId::parse(peer_b).value();
  struct Case {
    const char* name;
    std::optional<std::string> text;
    // Empty when the file gives no list at all: missing, blank or headed by another id. A file
    // with the right heading and no entries gives an empty list instead.
    std::optional<PeerPorts> want;
  };
  // In the case of bad lines peer_a has no blank, the next id is malformed and 90-80 runs
  // backwards; only the last line counts, so peer_b's earlier bad line does not spoil its good
  // one.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"another control plane", std::string(64, 'c') + "\n" + peer_a + " 22\n", std::nullopt},
      {"no entries", ID + "\n", PeerPorts{}},
      {"carriage returns and no final line feed", ID + "\r\n" + peer_a + " 22\r\n" + peer_b + " 80",
       PeerPorts{{a, {{22, 22}}}, {b, {{80, 80}}}}},
      {"bad lines are skipped, the rest is kept",
       ID + "\n" + peer_a + "\nnot-an-id 22\n" + peer_b + " 90-80\n" + peer_b + " 443\n",
       PeerPorts{{b, {{443, 443}}}}},
      {"a peer named twice keeps its later line",
       ID + "\n" + peer_a + " 22\n" + peer_a + " 8000-8100\n", PeerPorts{{a, {{8000, 8100}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    if (c.text) {
      // Binary mode keeps the line ends exactly as the case spells them, also on Windows, where
      // text mode would turn each line feed into two characters.
      std::ofstream(folder.path() / CONTROL_PORTS_FILE, std::ios::binary) << *c.text;
    }
    EXPECT_EQ(read_control_ports_file(folder.path(), control), c.want);
  }
}

TEST(ControlPortsFile, WhatIsWrittenReadsBackAndReplacesTheOldList) {
  base::testing::TempFolder folder;
  const crypto::EndpointId control = crypto::EndpointId::parse(ID).value();
  const crypto::EndpointId a = crypto::EndpointId::parse(std::string(64, 'a')).value();
  const crypto::EndpointId b = crypto::EndpointId::parse(std::string(64, 'b')).value();
  // The first list gives peer a every port; the second must leave nothing of it behind.
  ASSERT_TRUE(write_control_ports_file(folder.path(), control, {{a, {{1, 65535}}}}));
  const PeerPorts ports = {{b, {{22, 22}, {8000, 8100}}}, {a, {}}};
  ASSERT_TRUE(write_control_ports_file(folder.path(), control, ports));
  EXPECT_EQ(read_control_ports_file(folder.path(), control), ports);
  std::ifstream in(folder.path() / CONTROL_PORTS_FILE);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The entries come out ordered by id, a before b, although the list above names b first. An
  // empty list is written as "none", so the peer is still there when the file is read back.
  EXPECT_EQ(text, ID + "\n" + std::string(64, 'a') + " none\n" + std::string(64, 'b') +
                      " 22,8000-8100\n");
  // No file of this name may remain beside the real one after a successful write.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "control_ports.tmp"));
}

// The name to remove may be empty, which takes out the fronts without a name: the first and the
// third, the latter although it has "app.local" in its last field.
TEST(HttpsNameEntries, RemovesEveryFrontOfTheNameAndKeepsTheOrderOfTheRest) {
  const std::vector<proto::Front> fronts = {
      {std::nullopt, "http://127.0.0.1:3000", std::nullopt},
      {"wiki", "http://127.0.0.1:8080", std::nullopt},
      {std::nullopt, "http://127.0.0.1:3001", "app.local"},
      {"grafana", "http://127.0.0.1:9000", std::nullopt},
      {"wiki", "http://127.0.0.1:8081", std::nullopt},
  };
  // Removal changes the list in place, so each half works on a copy and compares with the
  // untouched original.
  std::vector<proto::Front> without_name = fronts;
  remove_https_name_entry(without_name, std::nullopt);
  EXPECT_EQ(without_name, (std::vector<proto::Front>{fronts[1], fronts[3], fronts[4]}));

  std::vector<proto::Front> without_wiki = fronts;
  remove_https_name_entry(without_wiki, "wiki");
  EXPECT_EQ(without_wiki, (std::vector<proto::Front>{fronts[0], fronts[2], fronts[3]}));
}

} // namespace
} // namespace quorvel::agent
