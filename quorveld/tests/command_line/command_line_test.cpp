/*
 * Runs the built program through the shell and checks its exit status, both output channels and
 * the files it leaves. The fixture gives each test a scratch folder that holds the state folder,
 * the user data folder and the captured output, so nothing of the user's is touched. Several tests
 * prepare or damage state with the library's own functions between runs, and later runs in a test
 * see what earlier ones stored. Usage errors end with 2, while commands that were understood but
 * failed end with 1.
 */
#include "quorvel/agent/command_line/command_line.h"

#include "../audit_fixture.h"

#include "quorvel/agent/audit/audit_command.h"
#include "quorvel/agent/audit/audit_line.h"
#include "quorvel/agent/audit/audit_verify.h"
#include "quorvel/agent/offers/offer_files.h"
#include "quorvel/agent/trust/trusted_peers.h"
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

// `status` is the exit code, or -1 when the shell did not exit normally.
struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives an empty text for a file that cannot be opened, so a missing file and an empty one look
// the same to the caller.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

class AgentCommandLine : public ::testing::Test {
protected:
  // Runs the program with `words` in a scratch state folder, without QUORVEL_AGENT_DIR.
  RunOutcome run(const std::vector<std::string>& words, bool with_state_dir = true,
                 const std::optional<std::string>& input = std::nullopt) {
    std::string command;
    if (input) {
      // `printf %s` passes the input on as it is, with no newline added and no % or backslash
      // interpreted. The status of the pipeline is still the program's, as it comes last.
      command = "printf %s " + quoted(*input) + " | ";
    }
    // Both variables would change results: one selects the state folder, the other would make
    // `service-run` believe that a service manager started it. XDG_DATA_HOME keeps the default
    // folder inside the scratch folder.
    command += "env -u QUORVEL_AGENT_DIR -u NOTIFY_SOCKET XDG_DATA_HOME=" +
               quoted(scratch_.path() / "data") + " " + quoted(QUORVELD);
    if (with_state_dir) {
      command += " --state-dir " + quoted(state_.string());
    }
    for (const std::string& word : words) {
      command += " " + quoted(word);
    }
    // Each run overwrites the same two files, so their text is read into the outcome before the
    // next run.
    command += " >" + quoted(scratch_.path() / "out") + " 2>" + quoted(scratch_.path() / "err");
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(scratch_.path() / "out"),
            read_all(scratch_.path() / "err")};
  }

  base::testing::TempFolder scratch_;
  // Initialised from `scratch_`, so it must stay declared after it. The folder is not created
  // here; the program has to make it when it needs it.
  fs::path state_ = scratch_.path() / "state";
};

TEST_F(AgentCommandLine, EachUsageGivesItsStatusAndChannel) {
  struct Case {
    std::vector<std::string> words;
    int status;
    // A piece of standard output, and of standard error.
    std::string out;
    std::string err;
  };
  // All rows share one state folder and run in order, so a row may rely on the earlier ones.
  // `subnet list` finds no offer because every `subnet offer` above it is refused, and the audit
  // rows need that no earlier row has written a log.
  const Case cases[] = {
      {{}, 2, "", "Usage"},
      {{"--help"}, 0, "Quorvel agent", ""},
      {{"--version"}, 0, "quorveld 0.5.0-beta (build 314)", ""},
      {{"run", "--version"}, 2, "", "--version"},
      {{"subnet"}, 2, "", "offer"},
      {{"usb"}, 2, "", "share"},
      {{"service"}, 2, "", "install"},
      {{"nonsense"}, 2, "", "Run with --help for more information."},
      {{"run", "--detach-grace", "-1"}, 2, "", "--detach-grace"},
      {{"run", "--detach-grace", "1.5"}, 2, "", "--detach-grace"},
      {{"trust", std::string(64, 'a'), "--reset"}, 2, "", "excludes"},
      {{"subnet", "offer", "10.1.2.3/24"},
       2,
       "",
       "10.1.2.3/24 is not a network; did you mean 10.1.2.0/24?"},
      {{"subnet", "offer", "10.0.0.0/4"}, 2, "", "/4 is too much at once; the largest is /8"},
      {{"subnet", "offer", "10.0.0.0/33"}, 2, "", "/33 is not possible; the longest is /32"},
      {{"subnet", "offer", "fd00::/16"}, 2, "", "/16 is too much at once; the largest is /32"},
      {{"usb", "share", "403:6001"}, 2, "", "403:6001 is not an ID such as 0403:6001"},
      {{"usb", "share", "abc"},
       2,
       "",
       "abc is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2"},
      {{"https", "trust", "On"}, 2, "", "on"},
      {{"https", "ask", "nas.home.qv"}, 2, "", "--csr"},
      {{"screen-helper", "--monitor", "4294967296"}, 2, "", "--monitor"},
      {{"in-job", "--line", "-x"}, 2, "", ""},
      {{"admin-files"}, 1, "", "Error: admin-files is only used by the agent on Linux and macOS"},
      {{"https", "trust", "on"},
       0,
       "this computer trusts the network's authorities while the agent runs, for the network's "
       "names only",
       ""},
      {{"https", "trust", "off"},
       0,
       "this computer no longer trusts the network's authorities through the agent",
       ""},
      {{"https", "forget", "NAS.home.qv."}, 1, "", "Error: nothing was asked for nas.home.qv"},
      {{"https", "ask", "nas.office.quorvel", "--csr", "/nowhere/nas.csr"},
       1,
       "",
       "Error: reading /nowhere/nas.csr"},
      {{"leave"},
       0,
       "left the network; only devices in trusted_peers can connect now (restart the agent to "
       "apply)",
       ""},
      {{"join", "qvj-ticket"}, 1, "", "Error: join ticket is damaged (copy it again)"},
      {{"service", "status"}, 0, "quorveld: not installed", ""},
      // The app turning the agent on looks for this note on standard output.
      {{"service", "status"}, 0, "\nnote: this agent is not in a network yet", ""},
      {{"usb", "share", "0403:6001"},
       0,
       "this machine shares 0403:6001; a running agent notices by itself\nonly devices that an "
       "admin gives the usb permission can take it over\n",
       ""},
      {{"usb", "unshare", "1-1"}, 1, "", "Error: this machine does not share 1-1"},
      {{"subnet", "list"},
       0,
       "this machine offers no network: `quorveld subnet offer 192.168.1.0/24`\n",
       ""},
      {{"subnet", "withdraw", "10.1.0.0/16"},
       1,
       "",
       "Error: this machine does not offer 10.1.0.0/16"},
      {{"exit", "status"}, 0, "this machine is not an exit: `quorveld exit offer` offers it\n", ""},
      {{"exit", "withdraw"}, 1, "", "Error: this machine is not offered as an exit"},
      {{"in-job", "--line", "sh -c 'echo ran; exit 7'"}, 7, "ran\n", ""},
      {{"service-run"},
       1,
       "",
       "Error: not started as a service: NOTIFY_SOCKET is not set: the service manager did not "
       "start this program"},
      {{"service", "uninstall"}, 1, "", "Error: quorveld is not installed or not accessible: "},
      {{"audit"}, 0, "no audit log yet (", ""},
      {{"audit", "--verify", "--tail", "5"}, 0, "no audit log yet (", ""},
      {{"audit", "--tail", "x"}, 2, "", "--tail"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& word : c.words) {
      name += word + " ";
    }
    SCOPED_TRACE(name);
    RunOutcome got = run(c.words);
    EXPECT_EQ(got.status, c.status) << got.out << got.err;
    // An empty expected text is found in any output, so a row that leaves it empty does not check
    // that channel.
    EXPECT_NE(got.out.find(c.out), std::string::npos) << got.out;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << "[" << c.err << "] in " << got.err;
    // Success must be silent on standard error; the search above cannot show that, since it
    // accepts extra text.
    if (c.status == 0) {
      EXPECT_EQ(got.err, "");
    }
  }
}

TEST_F(AgentCommandLine, JoinWithADashReadsTheTicketFromStandardInput) {
  // The ticket read whole and trimmed: the damaged one is reported, not "-" or an empty text.
  const RunOutcome damaged = run({"join", "-"}, true, std::string("  qvj-ticket\n"));
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("Error: join ticket is damaged (copy it again)"), std::string::npos)
      << damaged.err;
  const RunOutcome typed = run({"join", "qvj-ticket"});
  // Equal messages show that the piped ticket, without its two leading spaces and its newline, was
  // treated like the typed one.
  EXPECT_EQ(damaged.err, typed.err);
}

TEST_F(AgentCommandLine, HelpListsNoHiddenCommandAndIsLongOnlyAfterTheLongFlag) {
  const RunOutcome help = run({"--help"});
  // These commands still run when called by name, as rows of the table above show for some of
  // them; they are only left out of the list.
  for (const char* hidden :
       {"screen-helper", "service-run", "admin-files", "in-job", "as-account"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(help.out.find("trust"), std::string::npos);

  // A sentence of the long description: `--help` must print it, `-h` must not.
  const std::string rest =
      "With an endpoint ID (e.g. from `qv id`), that device may do everything here.";
  EXPECT_NE(run({"trust", "--help"}).out.find(rest), std::string::npos);
  const RunOutcome short_help = run({"trust", "-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out.find(rest), std::string::npos);
  EXPECT_NE(short_help.out.find("Allow a device to call this agent without a control plane"),
            std::string::npos);
}

TEST_F(AgentCommandLine, IdCreatesAPrivateKeyAndPrintsItsId) {
  const RunOutcome first = run({"id"});
  ASSERT_EQ(first.status, 0) << first.err;
  struct stat key{};
  ASSERT_EQ(::stat((state_ / "device.key").c_str(), &key), 0);
  // The mask keeps the permission bits only; 0600 lets the owner read and write and nobody else do
  // anything.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  // Has to come after the run: it then loads the key that the program made. Called earlier, it
  // would create the key itself and the test would prove nothing.
  const crypto::EndpointId id = mesh::load_or_create_device_key(state_).value().id();
  EXPECT_EQ(first.out, id.to_string() + "\n");
  EXPECT_EQ(first.err, "");
  // A second run must reuse the stored key, not make another.
  EXPECT_EQ(run({"id"}).out, first.out);
}

TEST_F(AgentCommandLine, IdInANetworkAddsTheSavedMapsNamesOnStandardError) {
  // Must parse as an endpoint ID, because save_map() writes its bytes at the head of the saved
  // map.
  const std::string control = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  // Makes the key and with it the state folder, which the write of control.toml below needs.
  const crypto::EndpointId id = mesh::load_or_create_device_key(state_).value().id();
  mesh::Membership membership;
  membership.control = control;
  membership.network = "home";
  membership.name = "nas";
  std::ofstream(state_ / "control.toml") << mesh::membership_toml(membership);
  // In a network with no saved map yet: the id alone.
  const RunOutcome without_map = run({"id"});
  ASSERT_EQ(without_map.status, 0) << without_map.err;
  EXPECT_EQ(without_map.out, id.to_string() + "\n");
  EXPECT_EQ(without_map.err, "");

  proto::PeerMap map;
  map.ranges.v6.octets = {0xfd, 0x51, 0x02, 0x03, 0x04, 0x05};
  map.label = "home";
  map.me.id = id;
  map.me.name = "nas";
  // Writes the file as the program reads it: the raw ID of the control plane that the map belongs
  // to, then the encoded map. Each call replaces the previous file.
  auto save_map = [&](const std::string& for_control, const proto::PeerMap& saved) {
    const crypto::EndpointId owner_id = crypto::EndpointId::parse(for_control).value();
    const auto& owner = owner_id.bytes();
    base::Bytes bytes(owner.begin(), owner.end());
    base::Bytes record = proto::encode(saved).value();
    bytes.insert(bytes.end(), record.begin(), record.end());
    std::ofstream(state_ / "network_map", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  // The first ten bytes of the id follow the network's prefix.
  const auto& b = id.bytes();
  // Two bytes form one group, the first being the high half: 0x02 and 0x03 give 0x0203, printed as
  // 203 because `{:x}` drops leading zeros. The prefix's six bytes fill three groups and ten bytes
  // of the ID the other five.
  const std::string v6 =
      fmt::format("fd51:203:405:{:x}:{:x}:{:x}:{:x}:{:x}", b[0] << 8 | b[1], b[2] << 8 | b[3],
                  b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9]);
  save_map(control, map);
  const RunOutcome no_v4 = run({"id"});
  ASSERT_EQ(no_v4.status, 0) << no_v4.err;
  // Standard output holds the ID alone in every case; the names and addresses go to standard
  // error. Without an IPv4 address in the map its line is left out, not printed empty.
  EXPECT_EQ(no_v4.out, id.to_string() + "\n");
  EXPECT_EQ(no_v4.err, "name  nas.home.quorvel\nIPv6  " + v6 + "\n");

  map.me.v4 = base::Ipv4Address{{100, 80, 0, 7}};
  save_map(control, map);
  EXPECT_EQ(run({"id"}).err, "name  nas.home.quorvel\nIPv4  100.80.0.7\nIPv6  " + v6 + "\n");

  // A map saved for another control plane is not this network's.
  save_map(std::string(64, 'a'), map);
  EXPECT_EQ(run({"id"}).err, "");

  // A membership without its control plane's id: the machine's own id is printed first.
  membership.control = "";
  std::ofstream(state_ / "control.toml") << mesh::membership_toml(membership);
  const RunOutcome no_control = run({"id"});
  EXPECT_EQ(no_control.status, 1);
  EXPECT_EQ(no_control.out, id.to_string() + "\n");
  // The program fails only after the ID is out, so a caller still gets the ID together with status
  // 1.
  EXPECT_TRUE(no_control.err.starts_with("Error: ")) << no_control.err;
}

TEST_F(AgentCommandLine, CommandsThatKeepAChoiceMakeAStateFolderThatIsNotThereYet) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"usb", "share", "0403:6001"}, USB_SHARED_FILE},
      {{"subnet", "offer", "10.1.2.0/24"}, SUBNET_OFFERS_FILE},
      {{"exit", "offer"}, EXIT_OFFER_FILE},
      {{"trust", mesh::DeviceKey::generate().value().id().to_string()}, TRUSTED_PEERS_FILE},
  };
  for (const auto& [words, file] : cases) {
    SCOPED_TRACE(words.front());
    // Not even the parent "fresh" exists for the first row, so the program has to create more than
    // one level. Each row gets its own folder, so none profits from the one before.
    state_ = scratch_.path() / "fresh" / words.front();
    const RunOutcome kept = run(words);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(fs::exists(state_ / file));
  }
}

TEST_F(AgentCommandLine, JoinWithAKeyOfAnotherFormFailsBeforeTheDeviceKeyIsMade) {
  // The first argument is a valid ID, so the only thing wrong is the form of the key. Without a
  // device.key afterwards, the check is known to come before anything is stored.
  const RunOutcome joined =
      run({"join", mesh::DeviceKey::generate().value().id().to_string(), "abc"});
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.err,
            std::string("Error: expected a join key (qvk-…) after the control plane ID") + "\n");
  EXPECT_FALSE(fs::exists(state_ / "device.key"));
}

TEST_F(AgentCommandLine, HttpsAskKeepsTheRequestAndSaysWhereTheCertificateGoes) {
  const fs::path csr = scratch_.path() / "nas.csr";
  const std::string request = crypto::testing::certificate_request_pem(
      crypto::P256Key::generate()->native_handle(), {"nas.office.quorvel"});
  std::ofstream(csr) << request;
  const RunOutcome asked = run({"https", "ask", "NAS.office.quorvel", "--csr", csr.string()});
  ASSERT_EQ(asked.status, 0) << asked.err;
  const fs::path behind = state_ / "https" / "behind";
  // The message repeats the name as it was typed, but the files are named in lower case.
  EXPECT_EQ(asked.out, "asked for NAS.office.quorvel; a running agent sends the request, and an "
                       "admin's device signs it when its app runs\nthe certificate will be in " +
                           (behind / "nas.office.quorvel.crt").string() + "\n");
  EXPECT_EQ(read_all(behind / "nas.office.quorvel.csr"), request);
}

TEST_F(AgentCommandLine, HttpsServeStopAndAdminsSayWhatTheyChose) {
  const std::string reach =
      "devices reach it where a rule allows port 443 on this machine; `quorveld --system https` "
      "shows how it goes\n";
  // The name is stored in lower case without its final dot, so the second spelling below meets the
  // same entry and changes it: the answer becomes "now serves" and shows the new port and Host.
  const RunOutcome first =
      run({"--system", "https", "serve", "3100", "--name", "App.Office.Example."});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "this machine serves app.office.example -> 3100 over HTTPS; a running "
                       "agent takes it within seconds\n" +
                           reach);
  const RunOutcome again =
      run({"--system", "https", "serve", "3200", "--name", "app.office.example", "--host", "app"});
  EXPECT_EQ(again.out, "this machine now serves app.office.example -> 3200 (Host: app) over "
                       "HTTPS; a running agent takes it within seconds\n" +
                           reach);

  // Without a name, `stop` means the machine's own name. Only app.office.example is served, so
  // this fails and leaves that entry alone for the next step.
  const RunOutcome own = run({"https", "stop"});
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.err.find("Error: this machine serves nothing under its own name"),
            std::string::npos)
      << own.err;
  // Runs without `--system`, yet finds the entry, because each run names the same folder with
  // `--state-dir`.
  const RunOutcome stopped = run({"https", "stop", "APP.office.example."});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped; a running agent takes it within seconds\n");

  EXPECT_EQ(run({"https", "admins", "on"}).out,
            "the network's admins may choose what this machine serves over HTTPS: a port here, "
            "or an address behind it that it offers and an admin approved\n");
  // The choice is kept as the presence of this file, so turning it off must remove the file.
  EXPECT_TRUE(fs::exists(state_ / "https" / "serve-admins"));
  EXPECT_EQ(run({"https", "admins", "off"}).out,
            "only this machine's administrator chooses what it serves over HTTPS; admins' "
            "choices stop\n");
  EXPECT_FALSE(fs::exists(state_ / "https" / "serve-admins"));
}

TEST_F(AgentCommandLine, TrustingTwiceSaysSoAndWritesOnce) {
  const crypto::EndpointId id = mesh::DeviceKey::generate().value().id();
  const RunOutcome first = run({"trust", id.to_string()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "trusted " + id.to_string() + "\n");
  const std::string file = read_all(state_ / TRUSTED_PEERS_FILE);
  const RunOutcome second = run({"trust", id.to_string()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, id.to_string() + " was already trusted\n");
  // Compares the whole file, so a second entry for the same ID would show.
  EXPECT_EQ(read_all(state_ / TRUSTED_PEERS_FILE), file);

  const RunOutcome bad = run({"trust", "nonsense"});
  // Status 1 and not 2: the argument parser accepts any word here, and the command itself rejects
  // the ID.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: invalid endpoint id nonsense")) << bad.err;
}

TEST_F(AgentCommandLine, AuditVerifyNamesEachDamagedLineAndTailPrintsTheNewest) {
  // Stored in the state folder before the log is written, so that the program later verifies with
  // the key that signed the records.
  const mesh::DeviceKey key = mesh::load_or_create_device_key(state_).value();
  const fs::path path = state_ / AUDIT_LOG_FILE;
  {
    // Starts at 2023-11-14 22:13:20Z and moves one second after each record, so record 4 carries
    // 22:13:23, as the tail below prints. The block closes the log before its file is read and
    // rewritten.
    testing::SettableClock clock(1700000000000);
    auto log = open_audit_log(path, key, clock).value();
    for (int i = 1; i <= 5; ++i) {
      log->append(std::nullopt, testing::control(fmt::format("record {}", i)));
      clock.advance_ms(1000);
    }
  }
  const std::vector<std::string> l = testing::file_lines(path);
  ASSERT_EQ(l.size(), 5u);
  const RunOutcome intact = run({"audit", "--verify"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, fmt::format("{} records, chain intact ({})", 5, path.string()) + "\n");
  EXPECT_EQ(run({"audit", "--tail", "2"}).out,
            "     4  2023-11-14 22:13:23Z  -             record 4\n"
            "     5  2023-11-14 22:13:24Z  -             record 5\n");

  // One hexadecimal digit of the member `name` changed.
  const auto digit_changed = [](std::string line, const std::string& name) {
    // The searched text is the name plus two quotes, a colon and a third quote, so name.size() + 4
    // steps past it: 8 characters for "hash". That lands on the first digit of the value.
    char& digit = line[line.find("\"" + name + "\":\"") + name.size() + 4];
    // Always a different digit and still hexadecimal, so the line stays readable and only its
    // value is wrong.
    digit = digit == '0' ? '1' : '0';
    return line;
  };
  // Another event, with the hash made to match it.
  const auto text_changed = [](const std::string& line) {
    // Expects an intact line; std::get throws if the line was not read as a signed record.
    auto record = std::get<proto::SignedRecord>(read_audit_line(line).outcome).record;
    record.event = testing::control("nothing happened");
    Line changed = parse_line(line).value();
    changed.event = record.event;
    // With a matching hash the line passes the hash check, so it is the old signature, kept
    // unchanged in `changed`, that gives it away.
    changed.hash = base::to_hex(proto::hash_audit_record(record));
    return line_text(changed);
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // The one finding, or how it begins.
    std::string finding;
  };
  const Case cases[] = {
      {"an edited hash",
       {l[0], digit_changed(l[1], "hash"), l[2], l[3], l[4]},
       "line 2: the record does not match its hash"},
      {"an edited text",
       {l[0], l[1], text_changed(l[2]), l[3], l[4]},
       "line 3: the signature does not verify (not written with this machine's key)"},
      {"an edited signature",
       {l[0], l[1], l[2], digit_changed(l[3], "sig"), l[4]},
       "line 4: the signature does not verify (not written with this machine's key)"},
      {"a cut last line",
       {l[0], l[1], l[2], l[3], l[4].substr(0, l[4].size() / 2)},
       "line 5: not a record: "},
      {"a blank line",
       {l[0], l[1], "", l[2], l[3], l[4]},
       "line 3: not a record: EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = testing::join_lines(c.lines);
    if (c.name == "a cut last line") {
      // join_lines() ends every line with a newline. Removing the last one leaves a file that
      // stops in the middle of a record, as after an interrupted write.
      text.pop_back();
    }
    testing::write_text(path, text);
    const RunOutcome checked = run({"audit", "--verify"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(checked.out.starts_with(c.finding)) << checked.out;
    EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 1) << checked.out;
    // The blank line counts as a line, so that case reports 1 of 6 and the others 1 of 5.
    EXPECT_EQ(checked.err,
              "Error: " + fmt::format("{} of {} lines have problems", 1, c.lines.size()) + "\n");
  }
}

TEST_F(AgentCommandLine, TheStateFolderComesFromTheOptionTheVariableOrTheUsersData) {
  // Passes no `--state-dir`, and run() removes the variable, so only the default under
  // XDG_DATA_HOME is left.
  const RunOutcome by_default = run({"id"}, false);
  EXPECT_EQ(by_default.status, 0) << by_default.err;
  EXPECT_TRUE(fs::exists(scratch_.path() / "data" / "Quorvel" / "agent" / "device.key"));

  // Builds its own command because run() always unsets QUORVEL_AGENT_DIR.
  const std::string command = "QUORVEL_AGENT_DIR=" + quoted(scratch_.path() / "from-variable") +
                              " " + quoted(QUORVELD) + " id >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(scratch_.path() / "from-variable" / "device.key"));
}

} // namespace
} // namespace quorvel::agent
