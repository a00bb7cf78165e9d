/*
 * Makes release keys, publishes installers and promotes a build to stable over the update service.
 * run_update_command picks the path; publish and promote share run_release_order, which reads the
 * key and the ticket, binds a throwaway node, runs the matching carry_out and closes the node.
 * publish_installer hashes the file, signs the release and sends it on one stream.
 * promote_to_stable asks for the stored releases and sends them back signed for the stable
 * channel.
 */
#include "quorvel/control/main/release_client.h"

#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/ticket_text.h"
#include "quorvel/mesh/update/update_service.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/data_file.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/terminal.h"

#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<base::Result<transport::Connection>>
connect_update_service(mesh::MeshNode node, mesh::ControlPlaneAddress control) {
  return mesh::connect_update_service(std::move(node), std::move(control), UPDATE_CONNECT_LIMIT);
}

asio::awaitable<base::Result<proto::UpdateReply>> read_reply(transport::RecvStream& recv,
                                                             std::size_t limit) {
  base::Result<base::Bytes> body = co_await proto::read_frame(recv, limit);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return proto::decode<proto::UpdateReply>(*body);
}

// One request on a connection of its own (see the header's table for the limits).
asio::awaitable<base::Result<proto::UpdateReply>>
ask_update_service(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                   const proto::UpdateRequest& request) {
  // Taken before node is moved into the connect call; reading it from node afterwards would use a
  // moved-from object.
  base::Clock& clock = *node.runtime.clock;
  asio::awaitable<base::Result<transport::Connection>> connecting =
      connect_update_service(std::move(node), std::move(control));
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = mesh::ask_update_service(*connection, request, clock, UPDATE_EXCHANGE_LIMIT);
  base::Result<proto::UpdateReply> reply = co_await std::move(asking);
  // Reached when the exchange failed as well, since reply is passed back unexamined.
  connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return reply;
}

// Reads `size` bytes of `file` in blocks and hands each to `write`; gives their digest.
asio::awaitable<base::Result<crypto::Sha256Digest>>
copy_file(mesh::MeshNode& node, const fs::path& path, std::uint64_t size, CopyWrite write) {
  auto open = [path] {
    return sys::DataFile::open_for_reading(path);
  };
  base::Result<sys::DataFile> file =
      co_await base::run_blocking(node.runtime.blocking, std::move(open));
  if (!file) {
    co_return std::move(file.error()).context("reading {}", path.string());
  }
  sys::DataFile& source = *file;
  asio::any_io_executor blocking = node.runtime.blocking;
  // source refers to file in this coroutine's frame, which lives until the copy has been awaited.
  // Each block is read by a blocking job of its own, into the buffer the copier passes in.
  CopyRead read =
      [&source,
       blocking](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    auto piece = [&source, buffer] {
      return source.read(buffer);
    };
    co_return co_await base::run_blocking(blocking, std::move(piece));
  };
  asio::awaitable<base::Result<crypto::Sha256Digest>> copying =
      mesh::copy_with_stall_limit(*node.runtime.clock, std::move(read), std::move(write), size);
  co_return co_await std::move(copying);
}

} // namespace

// Cuts the version at the first " (", so "2.1.0 (abc)" would give "2.1.0". Without that mark find
// returns npos and the whole text is kept. The view points into CONTROL_VERSION.
std::string_view release_version() {
  return CONTROL_VERSION.substr(0, CONTROL_VERSION.find(" ("));
}

// Accepts a key as 64 hex digits or as base32 in either case. The length alone decides: 32 bytes
// take 64 hex digits but 52 base32 characters without padding. The text must come trimmed, as a
// trailing newline would turn 64 into 65 and send hex to the base32 branch.
base::Result<crypto::Ed25519SecretKey> parse_release_key(std::string_view text) {
  base::Result<base::Bytes> bytes = base::Error("");
  if (text.size() == 64) {
    bytes = base::from_hex(text);
  } else {
    std::string upper = base::ascii_upper(text);
    bytes = base::from_base32(upper);
    // The upper-case copy holds the whole key, so it is wiped as soon as it is decoded.
    crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(upper.data()), upper.size()));
  }
  // Bytes of the wrong length may still be key material, so they are wiped too. All refusals give
  // the same text, without the input.
  if (!bytes || bytes->size() != crypto::ED25519_SECRET_KEY_BYTES) {
    if (bytes) {
      crypto::secure_zero(*bytes);
    }
    return base::Error(std::string(NOT_A_RELEASE_KEY), base::ErrorKind::InvalidInput);
  }
  base::Result<crypto::Ed25519SecretKey> key = crypto::Ed25519SecretKey::from_bytes(*bytes);
  crypto::secure_zero(*bytes);
  if (!key) {
    return base::Error(std::string(NOT_A_RELEASE_KEY), base::ErrorKind::InvalidInput);
  }
  return key;
}

// The key file wins when both are given. Either way the text is trimmed before parsing, so a file
// ending in a newline works.
base::Result<crypto::Ed25519SecretKey> release_key_of(const std::string& key,
                                                      const std::optional<fs::path>& key_file) {
  if (!key_file) {
    return parse_release_key(base::trim_ascii_white_space(key));
  }
  base::Result<base::Bytes> content = sys::read_file(*key_file);
  if (!content) {
    return std::move(content.error());
  }
  const bool open_to_others = sys::readable_by_others(*key_file);
  std::string text(content->begin(), content->end());
  crypto::secure_zero(*content);
  // A file that others can read is refused, but not by an early return: the result is held so that
  // text is wiped below in both cases. The wipe must come after parsing, which reads from text.
  base::Result<crypto::Ed25519SecretKey> parsed =
      open_to_others ? base::Result<crypto::Ed25519SecretKey>(base::Error(
                           fmt::format(fmt::runtime(KEY_FILE_OPEN_TO_OTHERS), key_file->string()),
                           base::ErrorKind::PermissionDenied))
                     : parse_release_key(base::trim_ascii_white_space(text));
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return parsed;
}

// Writes the public half to errors and the secret to output, so output can be sent to a file that
// holds nothing but the key. The secret is written as hex and a newline, a form release_key_of
// reads back after trimming.
base::Result<void> make_release_key(int output, int errors) {
  crypto::SecretBytes<crypto::ED25519_SECRET_KEY_BYTES> seed;
  crypto::random_bytes(seed.span());
  base::Result<crypto::Ed25519SecretKey> key = crypto::Ed25519SecretKey::from_bytes(seed.view());
  if (!key) {
    return std::move(key.error());
  }
  // Comes first: if the public half cannot be shown, no secret is written.
  if (auto written = sys::write_text(errors, fmt::format(fmt::runtime(PUBLIC_HALF_LINE),
                                                         base::to_hex(key->public_key().bytes())));
      !written) {
    return written;
  }
  std::string secret = base::to_hex(seed.view()) + "\n";
  // The outcome is kept rather than returned at once, so the text is wiped even when the write
  // fails.
  base::Result<void> written = sys::write_text(output, secret);
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
  return written;
}

// Reads the file twice: once for the digest, which the signature needs, and again to send it if
// the service asks for it. The file must stay unchanged in between, since size and digest are
// fixed by the first pass. key is held by reference and must outlive the coroutine.
asio::awaitable<base::Result<proto::Release>> publish_installer(mesh::MeshNode node,
                                                                mesh::ControlPlaneAddress control,
                                                                const crypto::Ed25519SecretKey& key,
                                                                fs::path file, std::string target,
                                                                std::uint64_t build) {
  base::Clock& clock = *node.runtime.clock;
  std::error_code code;
  // The error_code overload lets a missing file come back as a Result instead of an exception.
  // This size goes into the signed release and is given to both passes.
  const std::uint64_t size = fs::file_size(file, code);
  if (code) {
    co_return base::error_from_code(code).context("reading {}", file.string());
  }
  CopyWrite nowhere = [](std::span<const std::uint8_t>) -> asio::awaitable<base::Result<void>> {
    co_return base::ok();
  };
  asio::awaitable<base::Result<crypto::Sha256Digest>> digesting =
      copy_file(node, file, size, std::move(nowhere));
  base::Result<crypto::Sha256Digest> digest = co_await std::move(digesting);
  if (!digest) {
    co_return std::move(digest.error());
  }
  proto::Release release{std::move(target), std::string(release_version()), build, size, *digest};
  // Checked before signing, so a malformed release costs neither a signature nor a connection.
  if (!proto::release_is_well_formed(release)) {
    co_return base::Error(
        fmt::format(fmt::runtime(NOT_A_USABLE_RELEASE), proto::debug_text(release)),
        base::ErrorKind::InvalidInput);
  }
  base::Result<proto::SignedRelease> signed_release = proto::sign_release(key, release);
  if (!signed_release) {
    co_return std::move(signed_release.error());
  }
  base::Result<base::Bytes> request =
      proto::encode(proto::UpdateRequest{std::move(*signed_release)});
  if (!request) {
    co_return std::move(request.error());
  }

  // Connecting waits until the hash is done, so a large file does not leave a connection idle.
  // node is copied, as copy_file needs it again below.
  asio::awaitable<base::Result<transport::Connection>> connecting =
      connect_update_service(node, std::move(control));
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  // The connection closes however the exchange ends.
  struct Closer {
    // closer is declared after connection and so destroyed before it, which keeps this reference
    // valid in the destructor on each co_return below.
    transport::Connection& connection;
    ~Closer() { connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason); }
  } closer{*connection};

  base::Result<transport::BiStream> stream = co_await connection->open_bi();
  if (!stream) {
    co_return std::move(stream.error()).context("{}", proto::OPENING_STREAM_TEXT);
  }
  auto halves = std::move(*stream).split();
  transport::SendStream& send = halves.first;
  transport::RecvStream& recv = halves.second;
  if (auto sent = co_await proto::write_frame(send, *request); !sent) {
    co_return std::move(sent.error());
  }
  asio::awaitable<base::Result<proto::UpdateReply>> first_reading =
      read_reply(recv, proto::MAX_FRAME_LEN);
  std::string elapsed(DEADLINE_ELAPSED);
  base::Result<proto::UpdateReply> first = co_await proto::with_time_limit(
      clock, PUBLISH_FIRST_ANSWER_WAIT, std::move(first_reading), elapsed);
  if (!first) {
    co_return std::move(first.error());
  }
  // Published at this point means the service needs no file bytes, and the release counts as done.
  // Ready asks for the file; anything else is turned into an error.
  if (std::holds_alternative<proto::UpdateReply::Published>(first->value)) {
    co_return release;
  }
  if (!std::holds_alternative<proto::UpdateReply::Ready>(first->value)) {
    co_return mesh::update_refusal_or_unexpected(*first);
  }
  // async_write goes on until the whole span is sent, so count adds nothing on success. as_tuple
  // hands the failure back as a value, where plain use_awaitable would throw.
  CopyWrite to_stream =
      [&send](std::span<const std::uint8_t> bytes) -> asio::awaitable<base::Result<void>> {
    auto [failure, count] = co_await asio::async_write(
        send, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    (void)count;
    if (failure) {
      co_return base::error_from_code(failure);
    }
    co_return base::ok();
  };
  asio::awaitable<base::Result<crypto::Sha256Digest>> sending =
      copy_file(node, file, size, std::move(to_stream));
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::move(sent.error());
  }
  // Ends the sending half before the last answer is awaited, so the service can see that no more
  // bytes follow.
  if (auto finished = co_await send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  asio::awaitable<base::Result<proto::UpdateReply>> last_reading =
      read_reply(recv, proto::MAX_FRAME_LEN);
  base::Result<proto::UpdateReply> last = co_await proto::with_time_limit(
      clock, PUBLISH_LAST_ANSWER_WAIT, std::move(last_reading), elapsed);
  if (!last) {
    co_return std::move(last.error());
  }
  // Only Published will do here; a second Ready is an error.
  if (!std::holds_alternative<proto::UpdateReply::Published>(last->value)) {
    co_return mesh::update_refusal_or_unexpected(*last);
  }
  co_return release;
}

// Works in two exchanges, each on a connection of its own: fetch the stored releases of the build,
// then send each back with a signature for the stable channel.
asio::awaitable<base::Result<std::vector<proto::Release>>>
promote_to_stable(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                  const crypto::Ed25519SecretKey& key, std::uint64_t build) {
  const proto::UpdateRequest question{proto::UpdateRequest::Stored{build}};
  asio::awaitable<base::Result<proto::UpdateReply>> asking =
      ask_update_service(node, control, question);
  base::Result<proto::UpdateReply> stored = co_await std::move(asking);
  if (!stored) {
    co_return std::move(stored.error());
  }
  auto* list = std::get_if<proto::UpdateReply::Stored>(&stored->value);
  if (list == nullptr) {
    co_return mesh::update_refusal_or_unexpected(*stored);
  }
  // All entries are checked before the first is signed. One that this key did not sign, or one of
  // another build, stops the promotion, so the stable signature goes only to releases that carry
  // this key's signature already.
  for (const proto::SignedRelease& entry : list->releases) {
    if (!proto::verify_signed_release(key.public_key(), entry)) {
      co_return base::Error(std::string(STORED_NOT_SIGNED), base::ErrorKind::InvalidData);
    }
    if (entry.release.build != build) {
      co_return base::Error(fmt::format(fmt::runtime(SENT_OTHER_BUILD), entry.release.build),
                            base::ErrorKind::InvalidData);
    }
  }
  // An empty list passes the loop above untouched, so it needs its own test; otherwise an empty
  // promotion would be sent.
  if (list->releases.empty()) {
    co_return base::Error(fmt::format(fmt::runtime(NO_RELEASE_OF_BUILD), build),
                          base::ErrorKind::NotFound);
  }
  proto::UpdateRequest::Promote promote;
  std::vector<proto::Release> releases;
  for (const proto::SignedRelease& entry : list->releases) {
    // One failed signature ends the command before the promotion is sent, so no shortened list
    // goes out.
    base::Result<std::vector<std::uint8_t>> sig =
        proto::sign_channel_release(key, entry.release, proto::UpdateChannel::Stable);
    if (!sig) {
      co_return std::move(sig.error());
    }
    promote.releases.push_back({entry.release, std::move(*sig)});
    releases.push_back(entry.release);
  }
  const proto::UpdateRequest promoting{std::move(promote)};
  asio::awaitable<base::Result<proto::UpdateReply>> answering =
      ask_update_service(std::move(node), std::move(control), promoting);
  base::Result<proto::UpdateReply> answer = co_await std::move(answering);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (!std::holds_alternative<proto::UpdateReply::Published>(answer->value)) {
    co_return mesh::update_refusal_or_unexpected(*answer);
  }
  co_return releases;
}

namespace {

// The last step of `publish`: the installer published on `node`, and its line on `output`.
asio::awaitable<base::Result<void>> carry_out(mesh::MeshNode& node,
                                              const mesh::ControlPlaneAddress& control,
                                              const crypto::Ed25519SecretKey& key,
                                              const UpdatePublish& publish, int output) {
  // node is passed as a copy, so the caller still has its own to close.
  asio::awaitable<base::Result<proto::Release>> publishing =
      publish_installer(node, control, key, publish.file, publish.target, publish.build);
  base::Result<proto::Release> release = co_await std::move(publishing);
  if (!release) {
    co_return std::move(release.error());
  }
  co_return sys::write_text(output, fmt::format(fmt::runtime(PUBLISHED_LINE), release->target,
                                                release->version, release->build, release->size));
}

// The last step of `promote`: the build made stable on `node`, and a line per release.
asio::awaitable<base::Result<void>> carry_out(mesh::MeshNode& node,
                                              const mesh::ControlPlaneAddress& control,
                                              const crypto::Ed25519SecretKey& key,
                                              const UpdatePromote& promote, int output) {
  asio::awaitable<base::Result<std::vector<proto::Release>>> promoting =
      promote_to_stable(node, control, key, promote.build);
  base::Result<std::vector<proto::Release>> releases = co_await std::move(promoting);
  if (!releases) {
    co_return std::move(releases.error());
  }
  // The promotion is already done here, so a failed write changes only the result. After the first
  // failure no more lines are written, and that error is returned.
  base::Result<void> outcome = base::ok();
  for (const proto::Release& release : *releases) {
    if (outcome) {
      outcome = sys::write_text(output, fmt::format(fmt::runtime(STABLE_NOW_LINE), release.target,
                                                    release.version, release.build));
    }
  }
  co_return outcome;
}

// `publish` and `promote`: each signs with the release key and speaks to the update service
// that its ticket names, over a node of its own.
template <class Order>
  requires base::OneOf<Order, UpdatePublish, UpdatePromote>
asio::awaitable<base::Result<void>> run_release_order(Order order, asio::thread_pool& pool,
                                                      int output) {
  // Key and ticket are read before a node exists, so a mistake in either ends the command without
  // touching the network.
  base::Result<crypto::Ed25519SecretKey> key = release_key_of(order.key, order.key_file);
  if (!key) {
    co_return std::move(key.error());
  }
  base::Result<proto::JoinTicket> ticket = mesh::decode_join_ticket(order.service);
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  // A key of this run only, never stored.
  base::Result<mesh::DeviceKey> throwaway = mesh::DeviceKey::generate();
  if (!throwaway) {
    co_return std::move(throwaway.error());
  }
  // Taken before the braced initialiser, whose temporaries g++ 12 destroys twice in a
  // coroutine.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The coroutine's own executor drives the node; the pool takes blocking work such as file reads.
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  mesh::ControlPlaneAddress control{ticket->control, ticket->control_addrs};
  auto binding =
      mesh::bind_mesh_endpoint(runtime, {}, control, ticket->relays, {}, *throwaway, false);
  base::Result<mesh::MeshNode> node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  // carry_out is chosen by Order's type. It borrows node, control, key and order from this frame,
  // which holds them until the await is over.
  asio::awaitable<base::Result<void>> carrying = carry_out(*node, control, *key, order, output);
  base::Result<void> outcome = co_await std::move(carrying);
  // Runs after a failed order as well, which is why outcome is kept and returned afterwards.
  co_await mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_return outcome;
}

// A coroutine without a wait of its own, so that all branches of the visit below return the same
// awaitable type.
asio::awaitable<base::Result<void>> print_new_release_key(int output) {
  co_return make_release_key(output, sys::STANDARD_ERROR);
}

} // namespace

// command is taken by value and run_release_order copies its order, so neither depends on the
// caller's object. pool is a reference and must outlive the coroutine.
asio::awaitable<base::Result<void>> run_update_command(UpdateCommands command,
                                                       asio::thread_pool& pool, int output) {
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> running = std::visit(
      base::Overloaded{
          [&](const UpdateNewKey&) { return print_new_release_key(output); },
          [&](const UpdatePublish& publish) { return run_release_order(publish, pool, output); },
          [&](const UpdatePromote& promote) { return run_release_order(promote, pool, output); },
      },
      command);
  co_return co_await std::move(running);
}

} // namespace quorvel::control
