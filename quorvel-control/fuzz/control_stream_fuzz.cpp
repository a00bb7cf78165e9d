// Reads arbitrary bytes as the stream of one control request, the way the control stream reads
// them: the frame within its limit, the envelope, the version, then the route of the kind,
// whose answer must encode. The first byte picks who asks: an admin's laptop, a member's
// laptop, a machine with the admin role, a laptop that waits for approval, or a stranger.
//
// Every input starts from the same small store and a fresh control state on a manual clock
// that moves only while everything waits for it, so an input's answer never depends on the
// inputs before it. The conversation kinds keep their stream for a live peer, which an input is
// not: of them the answer of EmailStart and the start of Login and LoginBrowser, which need no
// stream, are asked for (the store has no sign-in provider, so no start goes out to one).

#include "memory_stream.h"
#include "office_store.h"
#include "run_to_end.h"

#include "quorvel/control/control_protocol/control_routes.h"
#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/sign_in/email_sign_in.h"
#include "quorvel/control/sign_in/network_sign_in.h"
#include "quorvel/control/store/secret_seal.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <SQLiteCpp/Database.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel;
using control::ControlServer;
using fuzzing::MemoryStream;

// Keeps secrets as they are: the fuzzed store holds none worth sealing.
class OpenSeal final : public control::SecretSeal {
public:
  base::Result<base::Bytes> seal(std::string_view secret) const override {
    return base::Bytes(secret.begin(), secret.end());
  }
  base::Result<std::string> open(base::ByteView sealed) const override {
    return std::string(sealed.begin(), sealed.end());
  }
};

proto::EndpointId device_id(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// Who may ask, by the input's first byte.
const std::array<proto::EndpointId, 5> CALLERS = {device_id(1), device_id(2), device_id(3),
                                                  device_id(4), device_id(0x77)};

constexpr const char* OFFICE = "0a1b2c3d4e5f6071";

// The office network: the people and devices of CALLERS but the stranger, a machine of
// another network, a rule, a join key, and e-mail sign-in open to everyone. Written once;
// every input gets a copy.
void write_office(const fs::path& path, const control::SecretSeal& seal) {
  {
    base::Result<control::Store> store = control::open_store(path);
    if (!store ||
        !control::set_email_settings(*store, control::EmailConfig{std::nullopt, {}, true}, seal)) {
      std::abort();
    }
  }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec(std::string("INSERT INTO networks (id, name, created_ms) VALUES ('") + OFFICE +
          "', 'office', 1), ('8192a3b4c5d6e7f8', 'home', 1);"
          "INSERT INTO users (id, network, email, name, role, created_ms) VALUES "
          "(1, '" +
          OFFICE +
          "', 'ada@example.com', 'Ada', 'admin', 1), "
          "(2, '" +
          OFFICE +
          "', 'bo@example.com', 'Bo', 'member', 1), "
          "(3, '" +
          OFFICE + "', 'cy@example.com', 'Cy', 'admin', 1);");
  struct Row {
    std::uint8_t id;
    const char* network;
    const char* name;
    const char* kind;
    const char* role;
    const char* user;
    int approved;
  };
  const Row rows[] = {
      {1, OFFICE, "ada-laptop", "client", "admin", "1", 1},
      {2, OFFICE, "bo-laptop", "client", "member", "2", 1},
      {3, OFFICE, "build", "agent", "admin", "NULL", 1},
      {4, OFFICE, "cy-laptop", "client", "admin", "3", 0},
      {9, "8192a3b4c5d6e7f8", "home-box", "agent", "member", "NULL", 1},
  };
  for (const Row& row : rows) {
    SQLite::Statement insert(db, std::string("INSERT INTO devices (id, network, name, kind, role, "
                                             "user_id, approved, hostname, os, arch, version, "
                                             "created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ") +
                                     row.user + ", ?6, 'host', 'linux', 'x86_64', '1.0', 1)");
    const proto::EndpointId id = device_id(row.id);
    insert.bind(1, id.bytes().data(), static_cast<int>(id.bytes().size()));
    insert.bind(2, row.network);
    insert.bind(3, row.name);
    insert.bind(4, row.kind);
    insert.bind(5, row.role);
    insert.bind(6, row.approved);
    insert.exec();
  }
  db.exec(std::string("INSERT INTO rules (network, from_sel, to_sel, allow, ports) VALUES ('") +
          OFFICE +
          "', '*', 'build', 2, '');"
          "INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms) "
          "VALUES (X'" +
          std::string(64, 'a') + "', '" + OFFICE + "', 'client', 'member', 0, 1);");
}

struct Setup {
  Setup() { transport::testing::init_test_logging(); }
  ~Setup() { ::close(nowhere); }

  void put_back() { office.put_back(); }

  std::shared_ptr<const control::SecretSeal> seal = std::make_shared<OpenSeal>();
  fuzzing::OfficeStore office{"quorvel-control-fuzz", [this](const fs::path& path) {
                                write_office(path, *seal);
                              }};
  const std::shared_ptr<control::Store>& store = office.store();
  int nowhere = ::open("/dev/null", O_WRONLY);
  asio::io_context io;
  asio::thread_pool pool{1};
};

// Ends at the exit, which takes the store's folder away.
Setup& setup() {
  static Setup made;
  return made;
}

// Every answer the control stream would send encodes.
template <class Message> void check_encodes(const Message& message) {
  if (!proto::encode(message)) {
    std::abort();
  }
}

asio::awaitable<void> serve(ControlServer server, proto::EndpointId peer, base::ByteView bytes) {
  MemoryStream stream(co_await asio::this_coro::executor, bytes);
  base::Result<base::Bytes> body = co_await proto::read_frame(stream, control::MAX_REQUEST_FRAME);
  if (!body) {
    co_return;
  }
  control::ReadRequest read =
      control::read_control_request(server, control::StreamCaller{peer}, *body);
  if (const auto* refused = std::get_if<control::StreamRefusal>(&read)) {
    if (refused->error.code != proto::ControlErrorCode::UnsupportedVersion) {
      std::abort();
    }
    if (refused->as_watch_event) {
      check_encodes(proto::ControlWatchEvent{proto::ControlWatchEvent::Refused{refused->error}});
    } else {
      check_encodes(proto::ControlReply{proto::ControlReply::Error{refused->error}});
    }
    co_return;
  }
  proto::ControlRequest request = std::get<proto::ControlRequest>(std::move(read));
  const control::ControlRoute route = control::control_route(request);
  if (std::holds_alternative<control::ConversationHandler>(route)) {
    // Named: g++ 12 destroys the arguments of a call inside a co_await twice.
    control::EmailSignInParts email = control::parts_of<control::EmailSignInParts>(server);
    control::NetworkSignInParts sign_in = control::parts_of<control::NetworkSignInParts>(server);
    if (auto* start = std::get_if<proto::ControlRequest::EmailStart>(&request.value)) {
      base::Result<proto::ControlReply> answer =
          co_await control::answer_email_start(email, peer, std::move(*start));
      check_encodes(control::control_answer(std::move(answer)));
    } else if (auto* login = std::get_if<proto::ControlRequest::Login>(&request.value)) {
      (void)co_await control::start_network_sign_in(sign_in, peer, std::move(login->network));
    } else if (auto* browser = std::get_if<proto::ControlRequest::LoginBrowser>(&request.value)) {
      (void)co_await control::start_network_sign_in(sign_in, peer, std::move(browser->network));
    }
    co_return;
  }
  asio::awaitable<base::Result<proto::ControlReply>> answering =
      std::get<control::AnswerHandler>(route)(server, peer, std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(answering);
  check_encodes(control::control_answer(std::move(answer)));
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
  server.sign_in()->seal = fixed.seal;
  server.sign_in()->mail.output = fixed.nowhere;

  std::future<void> done = asio::co_spawn(
      io, serve(server, CALLERS[data[0] % CALLERS.size()], base::ByteView(data + 1, size - 1)),
      asio::use_future);
  fuzzing::run_to_end(io, clock, done);
  return 0;
}
