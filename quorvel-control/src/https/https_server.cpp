/*
 * Answers the certificate requests of devices and admins, with one reply to each request body.
 * handle_https_stream decodes the body, handle_https_request picks the answer_ coroutine for its
 * kind, and reply_of turns the result into the reply that goes back. Each answer first loads the
 * caller's device row, as an approved device or as an admin, and ties the work to that row's id or
 * network. Store work is a callable that owns its captures, and its errors leave through
 * store_failure. check_https_ask and check_serving bound what machines send before it is stored.
 */
#include "quorvel/control/https/https_server.h"

#include "server/admin_support.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/https/https.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ControlErrorCode;
using proto::HttpsReply;
using proto::HttpsRequest;

// The reply to Ask, Give and Serving, which carry nothing back except that the work was stored.
HttpsReply done() {
  return HttpsReply{HttpsReply::Done{}};
}

// Joins the names of all wants in order and keeps repeats: wants with {a, b} and {b, c} give "a,
// b, b, c".
std::string all_names(const proto::Ask& ask) {
  std::vector<std::string> names;
  for (const proto::Want& want : ask.wants) {
    names.insert(names.end(), want.names.begin(), want.names.end());
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

bool is_machine(const DeviceRow& row) {
  return row.device.kind == proto::DeviceKind::Agent;
}

// Machines' asks and reports draw on the bucket of their subnet offers: a few a minute at most.
bool take_https_token(const HttpsServiceParts& parts, const crypto::EndpointId& id) {
  // answer_ask and answer_serving share this bucket, so frequent reports also use up a machine's
  // asks. Both call it after their checks, so a malformed request costs no token.
  return take_rate_token(parts.limits.offers, rate_key(id), Caller::Enrolled, parts.clock.now());
}

// A refusal decided in the store work passes; a database failure is logged and answered as
// the storage error.
base::Error store_failure(const base::Error& error) {
  return store_error_to_control_error(error).to_error();
}

// Stores a machine's signed ask, and adds an activity record and a log line only when its wants
// differ from the stored ones.
asio::awaitable<base::Result<HttpsReply>>
answer_ask(HttpsServiceParts parts, crypto::EndpointId peer, proto::SignedAsk ask) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!device) {
    co_return std::move(device.error());
  }
  if (!is_machine(*device)) {
    co_return refusal(ControlErrorCode::Forbidden, std::string(ONLY_MACHINES_GET_CERTIFICATES));
  }
  // The store work looks up the row by the machine the ask names, so that name has to be the
  // caller's own device; otherwise one machine could ask in the name of another.
  if (ask.ask.machine != device->device.id) {
    co_return refusal(ControlErrorCode::Forbidden, std::string(MACHINE_ASKS_FOR_ITSELF));
  }
  if (std::optional<std::string> wrong = check_https_ask(ask.ask)) {
    co_return refusal(ControlErrorCode::Invalid, std::move(*wrong));
  }
  if (!take_https_token(parts, peer)) {
    co_return too_many_requests_error().to_error();
  }
  auto keep = [ask](Store& store) -> base::Result<bool> {
    base::Result<std::optional<proto::Entry>> row = get_https_row(store, ask.ask.machine);
    if (!row) {
      return std::move(row.error());
    }
    // Compared before the put, after which the stored ask would match the new one. No row, or a
    // row without an ask, counts as changed; the same wants signed again do not.
    const bool changed = !*row || !(*row)->ask || (*row)->ask->ask.wants != ask.ask.wants;
    // Written even when the wants are unchanged, so the store is handed the newest signed ask.
    if (base::Result<void> put = put_https_ask(store, ask); !put) {
      return std::move(put.error());
    }
    return changed;
  };
  // The names are joined now and owned by the lambda. An unchanged ask gives no text, so a machine
  // that repeats itself does not fill the activity.
  auto words = [names = all_names(ask.ask)](bool changed) -> std::optional<std::string> {
    if (!changed) {
      return std::nullopt;
    }
    return fmt::format(fmt::runtime(ASKS_FOR_A_CERTIFICATE), names);
  };
  auto recorded =
      with_one_record(device->network, device->device, std::move(keep), std::move(words));
  base::Result<bool> changed = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!changed) {
    co_return store_failure(changed.error());
  }
  if (*changed) {
    https_logger().with("machine", device->device.name).info("{}", ASKS_FOR_CERTIFICATES_LOG);
  }
  co_return done();
}

// Open to an approved device of either kind; one without a row gets an empty list, not a refusal.
asio::awaitable<base::Result<HttpsReply>> answer_mine(HttpsServiceParts parts,
                                                      crypto::EndpointId peer) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!device) {
    co_return std::move(device.error());
  }
  auto read = [id = device->device.id](Store& store) {
    return get_https_row(store, id);
  };
  base::Result<std::optional<proto::Entry>> row = co_await on_store(parts.store, std::move(read));
  if (!row) {
    co_return store_failure(row.error());
  }
  // The Result holds an optional row, hence the two layers. The certificates are moved out, as the
  // row is not used again.
  co_return HttpsReply{
      HttpsReply::Mine{*row ? std::move((*row)->certs) : std::vector<std::vector<std::uint8_t>>{}}};
}

// The network comes from the admin's own row, not from the request, so an admin cannot name
// another one.
asio::awaitable<base::Result<HttpsReply>> answer_list(HttpsServiceParts parts,
                                                      crypto::EndpointId peer) {
  base::Result<DeviceRow> admin =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!admin) {
    co_return std::move(admin.error());
  }
  auto read = [network = admin->network](Store& store) {
    return list_https_certs(store, network);
  };
  base::Result<std::vector<proto::Entry>> entries = co_await on_store(parts.store, std::move(read));
  if (!entries) {
    co_return store_failure(entries.error());
  }
  co_return HttpsReply{HttpsReply::List{std::move(*entries)}};
}

// Judges the number and the sizes only: the bytes are not parsed here. An empty list passes, as
// all_of holds for no elements.
bool are_certificates(const std::vector<std::vector<std::uint8_t>>& certs) {
  return certs.size() <= MAX_GIVEN_CERTIFICATES &&
         std::ranges::all_of(certs, [](const std::vector<std::uint8_t>& cert) {
           return !cert.empty() && cert.size() <= MAX_GIVEN_CERTIFICATE_BYTES;
         });
}

// What a Give did: the machine it went to and the ask it answered.
struct GiveOutcome {
  // Moved out of the store work, so the record and the log line can name the machine without a
  // second read.
  DeviceRow machine;
  // Empty when give_https_certs returns no ask; the activity text then leaves out the names.
  std::optional<proto::SignedAsk> answered;
};

// Hands certificates from an admin to a machine of the same network. The machine is checked inside
// the store work that writes, so both see the same store.
asio::awaitable<base::Result<HttpsReply>>
answer_give(HttpsServiceParts parts, crypto::EndpointId peer, HttpsRequest::Give give) {
  base::Result<DeviceRow> admin =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!admin) {
    co_return std::move(admin.error());
  }
  if (!are_certificates(give.certs)) {
    co_return refusal(ControlErrorCode::Invalid, std::string(NOT_MACHINE_CERTIFICATES));
  }
  // The time is read once, so the lookup and the write use the same moment. give is moved in here
  // and must not be read afterwards.
  auto store_give = [give = std::move(give), network = admin->network, by = admin->device.id,
                     now = now_ms(parts.clock)](Store& store) -> base::Result<GiveOutcome> {
    base::Result<std::optional<DeviceRow>> machine = get_device(store, give.machine, now);
    if (!machine) {
      return std::move(machine.error());
    }
    // An unknown id, a device of another network and a device that is no machine get the same
    // refusal, so the reply does not tell them apart. The empty test comes first because the
    // others dereference the row.
    if (!*machine || (*machine)->network != network || !is_machine(**machine)) {
      return refusal(ControlErrorCode::NotFound, std::string(NO_SUCH_MACHINE));
    }
    base::Result<std::optional<proto::SignedAsk>> answered =
        give_https_certs(store, give.machine, give.asked_ms, give.certs, by, now);
    if (!answered) {
      return std::move(answered.error());
    }
    return GiveOutcome{std::move(**machine), std::move(*answered)};
  };
  auto words = [](const GiveOutcome& given) {
    const std::string& name = given.machine.device.name;
    return given.answered ? fmt::format(fmt::runtime(SIGNED_A_CERTIFICATE_FOR), name,
                                        all_names(given.answered->ask))
                          : fmt::format(fmt::runtime(SIGNED_CERTIFICATES_FOR), name);
  };
  auto recorded =
      with_one_record(admin->network, admin->device, std::move(store_give), std::move(words));
  base::Result<GiveOutcome> given =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!given) {
    // The NotFound refusal made inside store_give arrives here too and reaches the admin as such.
    co_return store_failure(given.error());
  }
  const std::string& name = given->machine.device.name;
  https_logger()
      .with("by", admin->device.name)
      .with("machine", name)
      .info("{}", CERTIFICATES_GIVEN_LOG);
  co_return done();
}

// Keeps a machine's report without an activity record. It is filed under the caller's own device
// id, so unlike an ask it needs no check of whose it is.
asio::awaitable<base::Result<HttpsReply>>
answer_serving(HttpsServiceParts parts, crypto::EndpointId peer, proto::Serving serving) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!device) {
    co_return std::move(device.error());
  }
  if (!is_machine(*device)) {
    co_return refusal(ControlErrorCode::Forbidden, std::string(ONLY_MACHINES_SERVE));
  }
  if (std::optional<std::string> wrong = check_serving(serving)) {
    co_return refusal(ControlErrorCode::Invalid, std::move(*wrong));
  }
  if (!take_https_token(parts, peer)) {
    co_return too_many_requests_error().to_error();
  }
  auto keep = [id = device->device.id, serving = std::move(serving),
               now = now_ms(parts.clock)](Store& store) {
    return put_https_serving(store, id, serving, now);
  };
  if (base::Result<void> kept = co_await on_store(parts.store, std::move(keep)); !kept) {
    co_return store_failure(kept.error());
  }
  // Comes after the store has taken the report, so whoever reads on hearing of the change can find
  // it. It is sent for each accepted report, changed or not.
  announce_network_change(*parts.live, device->network);
  co_return done();
}

asio::awaitable<base::Result<HttpsReply>> answer_all_serving(HttpsServiceParts parts,
                                                             crypto::EndpointId peer) {
  base::Result<DeviceRow> admin =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!admin) {
    co_return std::move(admin.error());
  }
  auto read = [network = admin->network](Store& store) {
    return list_https_serving(store, network);
  };
  base::Result<std::vector<proto::MachineServing>> machines =
      co_await on_store(parts.store, std::move(read));
  if (!machines) {
    co_return store_failure(machines.error());
  }
  co_return HttpsReply{HttpsReply::Serving{std::move(*machines)}};
}

// Makes a failure a Refused reply, so the caller gets an answer on the stream instead of just
// seeing it end.
HttpsReply reply_of(base::Result<HttpsReply> answer) {
  if (!answer) {
    return HttpsReply{HttpsReply::Refused{store_error_to_control_error(answer.error())}};
  }
  return std::move(*answer);
}

// The result tells only whether the reply could be sent: a refused request still counts as
// answered.
asio::awaitable<base::Result<void>> handle_https_stream(HttpsServiceParts parts,
                                                        crypto::EndpointId peer, base::Bytes body,
                                                        RequestStream stream) {
  base::Result<HttpsRequest> request = proto::decode<HttpsRequest>(body);
  if (!request) {
    proto::ControlError refused =
        refuse_unreadable_body(parts.clock, https_service(), stream, body, request.error());
    HttpsReply reply{HttpsReply::Refused{std::move(refused)}};
    co_return co_await send_answer_message(parts.clock, stream, reply);
  }
  // parts is copied, not moved, as its clock is needed again to send the reply.
  base::Result<HttpsReply> answer = co_await handle_https_request(parts, peer, std::move(*request));
  const HttpsReply reply = reply_of(std::move(answer));
  co_return co_await send_answer_message(parts.clock, stream, reply);
}

} // namespace

// Built on the first call and kept until the program ends, so https_service can hold its address.
const base::log::Logger& https_logger() {
  static const base::log::Logger logger{std::string(HTTPS_LOG_TARGET)};
  return logger;
}

const RequestService& https_service() {
  // The assert compares only the counts: a new request kind without a name here stops the build,
  // but the names and their order have to be kept right by hand.
  static constexpr std::array<std::string_view, 6> KINDS = {"Ask",  "Mine",    "List",
                                                            "Give", "Serving", "AllServing"};
  static_assert(KINDS.size() == std::variant_size_v<decltype(HttpsRequest::value)>);
  static const RequestService service{HTTPS_PROTOCOL_WORD, HTTPS_FRAME_LIMIT, KINDS,
                                      HTTPS_STREAM_ENDED, &https_logger()};
  return service;
}

// Takes from the server just what the answers use, so handle_https_request can be called without a
// whole ControlServer.
HttpsServiceParts https_service_parts(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .limits = server.limits(),
          .identity = server.identity()};
}

// Both functions are template arguments, so the base class gets a plain function pointer that
// already knows how to build the parts.
HttpsServer::HttpsServer(ControlServer server)
    : RequestServer(std::move(server), https_service(),
                    &handle_with_parts<&https_service_parts, &handle_https_stream>) {}

// The lambdas borrow request and parts, and only one of them runs. The answers take their
// parameters by value, so each has its own copies in its frame before the visit returns; a
// reference parameter to a temporary would dangle by the time the answer runs.
asio::awaitable<base::Result<HttpsReply>>
handle_https_request(HttpsServiceParts parts, crypto::EndpointId peer, HttpsRequest request) {
  using R = HttpsRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<HttpsReply>> answering = std::visit(
      base::Overloaded{
          [&](R::Ask& ask) { return answer_ask(std::move(parts), peer, std::move(ask.ask)); },
          [&](const R::Mine&) { return answer_mine(std::move(parts), peer); },
          [&](const R::List&) { return answer_list(std::move(parts), peer); },
          [&](R::Give& give) { return answer_give(std::move(parts), peer, std::move(give)); },
          [&](R::Serving& serving) {
            return answer_serving(std::move(parts), peer, std::move(serving.serving));
          },
          [&](const R::AllServing&) { return answer_all_serving(std::move(parts), peer); },
      },
      request.value);
  // An asio awaitable starts only when awaited and can be awaited once, hence the move.
  co_return co_await std::move(answering);
}

// Returns the text of the first problem, or nothing when the ask may be stored.
std::optional<std::string> check_https_ask(const proto::Ask& ask) {
  // The count is tested before the loop, which bounds the work that a single ask can cause.
  if (ask.wants.empty() || ask.wants.size() > MAX_ASK_WANTS) {
    return std::string(ASK_WANTS_COUNT);
  }
  for (const proto::Want& want : ask.wants) {
    if (want.names.empty() || want.names.size() > MAX_WANT_NAMES ||
        std::ranges::any_of(want.names, [](const std::string& name) {
          return name.size() > MAX_WANT_NAME_BYTES;
        })) {
      return std::string(ASK_NAMES_COUNT);
    }
    if (want.key.empty() || want.key.size() > MAX_WANT_KEY_BYTES) {
      return std::string(ASK_KEY_WRONG);
    }
  }
  return std::nullopt;
}

// Unlike an ask, a report may be empty: a machine that serves nothing has no fronts to list.
std::optional<std::string> check_serving(const proto::Serving& serving) {
  if (serving.fronts.size() > MAX_SERVING_FRONTS) {
    return std::string(SERVES_TOO_MANY);
  }
  // A missing problem is never too long, and one of exactly the limit still passes.
  const auto too_long = [](const std::optional<std::string>& problem) {
    return problem && problem->size() > MAX_PROBLEM_BYTES;
  };
  if (too_long(serving.problem) ||
      std::ranges::any_of(serving.fronts,
                          [&](const proto::Served& served) { return too_long(served.problem); })) {
    return std::string(PROBLEM_TOO_LONG);
  }
  // Only the error matters here; the parsed target is dropped. The cheaper size checks have
  // already run.
  for (const proto::Served& served : serving.fronts) {
    if (base::Result<mesh::FrontTarget> checked = mesh::check_front(served.front); !checked) {
      return checked.error().message();
    }
  }
  return std::nullopt;
}

} // namespace quorvel::control
