// Reads arbitrary bytes as the stream of one request about signed rules, the way the
// signed-rules service reads them: the frame within the limit chosen for the caller, the
// request, then the answer of `handle_trust_request`, which must encode. The first byte picks
// who asks: the admin's laptop that signed the rules, a member machine, a laptop that waits
// for approval, or a stranger.
//
// Every input starts from the same small store whose office network has signed rules, and a
// fresh control state on a manual clock that moves only while everything waits for it, so an
// input's answer never depends on the inputs before it. A Watch keeps its stream for a live
// peer, which an input is not; it is asked like any other kind, whose answer says so.

#include "memory_stream.h"
#include "office_store.h"
#include "run_to_end.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel;
using control::ControlServer;
using fuzzing::MemoryStream;

constexpr const char* OFFICE = "0a1b2c3d4e5f6071";
constexpr std::uint64_t SIGNED_MS = 1'700'000'000'000;

proto::EndpointId device_id(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// Signed once: deriving the post-quantum key takes a while.
const mesh::testing::DeviceKeys& admin_keys() {
  static const mesh::testing::DeviceKeys keys = mesh::testing::device_keys(1);
  return keys;
}

// Who may ask, by the input's first byte.
const std::array<proto::EndpointId, 4> CALLERS = {admin_keys().id(), device_id(2), device_id(3),
                                                  device_id(0x77)};

// The office network: Ada and her laptop "admin-1", the machine "box" and a laptop that waits;
// then three signed versions of rules that list Ada's laptop and the box. Written once; every
// input gets a copy.
void write_office(const fs::path& path) {
  {
    base::Result<control::Store> store = control::open_store(path);
    if (!store) {
      std::abort();
    }
  }
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec(std::string("INSERT INTO networks (id, name, created_ms) VALUES ('") + OFFICE +
            "', 'office', 1);"
            "INSERT INTO users (id, network, email, name, role, created_ms) VALUES (1, '" +
            OFFICE + "', 'ada@example.com', 'Ada', 'admin', 1);");
    struct Row {
      proto::EndpointId id;
      const char* name;
      const char* kind;
      const char* role;
      const char* user;
      int approved;
    };
    const Row rows[] = {
        {CALLERS[0], "admin-1", "client", "admin", "1", 1},
        {CALLERS[1], "box", "agent", "member", "NULL", 1},
        {CALLERS[2], "new-laptop", "client", "member", "1", 0},
    };
    for (const Row& row : rows) {
      SQLite::Statement insert(db,
                               std::string("INSERT INTO devices (id, network, name, kind, role, "
                                           "user_id, approved, hostname, os, arch, version, "
                                           "created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ") +
                                   row.user + ", ?6, 'host', 'linux', 'x86_64', '1.0', 1)");
      insert.bind(1, row.id.bytes().data(), static_cast<int>(row.id.bytes().size()));
      insert.bind(2, OFFICE);
      insert.bind(3, row.name);
      insert.bind(4, row.kind);
      insert.bind(5, row.role);
      insert.bind(6, row.approved);
      insert.exec();
    }
  }

  const mesh::testing::DeviceKeys* admins[] = {&admin_keys()};
  mesh::Document document = mesh::testing::network_of(admins, 0, false);
  mesh::Member box;
  box.id = CALLERS[1];
  box.name = "box";
  box.place = proto::Place::Machine;
  document.devices.push_back(box);
  mesh::Directory directory;
  directory.salt.fill(7);
  directory.people = {{1, "ada@example.com", "Ada", 5}};
  base::Result<base::Bytes> directory_bytes = mesh::encode_directory(directory);
  if (!directory_bytes) {
    std::abort();
  }
  document.directory = mesh::directory_digest(*directory_bytes);
  mesh::testing::RulesChainBuilder chain;
  mesh::testing::RulesChainBuilder::Options options;
  options.seal = false;
  for (std::uint64_t i = 0; i < 3; ++i) {
    chain.add(document, admin_keys(), SIGNED_MS + i, options);
  }
  proto::TrustState state = chain.state();
  state.directory = *directory_bytes;
  base::Result<mesh::Known> known = mesh::check_first_rules_version(state);
  base::Result<control::Store> store = control::open_store(path);
  if (!known || !store) {
    std::abort();
  }
  auto shared = std::make_shared<const mesh::Known>(std::move(*known));
  if (!control::store_signed_rules(*store, OFFICE, state.headers, shared, SIGNED_MS + 3)) {
    std::abort();
  }
}

struct Setup {
  Setup() { transport::testing::init_test_logging(); }

  void put_back() { office.put_back(); }

  fuzzing::OfficeStore office{"quorvel-trust-fuzz", [](const fs::path& path) {
                                write_office(path);
                              }};
  const std::shared_ptr<control::Store>& store = office.store();
  asio::io_context io;
  asio::thread_pool pool{1};
};

// Ends at the exit, which takes the store's folder away.
Setup& setup() {
  static Setup made;
  return made;
}

asio::awaitable<void> serve(ControlServer server, proto::EndpointId peer, base::ByteView bytes) {
  const std::size_t limit = co_await control::choose_request_limit(server, peer);
  MemoryStream stream(co_await asio::this_coro::executor, bytes);
  base::Result<proto::TrustRequest> request =
      co_await control::read_trust_request_frame(stream, limit);
  if (!request) {
    co_return;
  }
  proto::TrustReply reply =
      co_await control::handle_trust_request(server, peer, std::move(*request));
  // Every answer the service would send encodes.
  if (!proto::encode(reply)) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  Setup& fixed = setup();
  fixed.put_back();

  asio::io_context& io = fixed.io;
  io.restart();
  base::ManualClock clock;
  const ControlServer server(
      control::ServedStore{fixed.store, asio::make_strand(fixed.pool.get_executor())}, clock);

  std::future<void> done = asio::co_spawn(
      io, serve(server, CALLERS[data[0] % CALLERS.size()], base::ByteView(data + 1, size - 1)),
      asio::use_future);
  fuzzing::run_to_end(io, clock, done);
  return 0;
}
