/*
 * Signs a device in to a network through the network's OpenID Connect provider, by a code typed on
 * another device or in a browser. Both conversations begin with start_network_sign_in, which
 * checks limits, ticket and settings and finds the provider. They then prompt the device, wait for
 * the person's identity and pass it to finish_sign_in, which matches it to a member and enrols the
 * device. The SignInStart lives in the conversation's frame until its end, and with it a
 * stranger's waiting slot. Each path after the prompt ends with one last answer on the stream.
 */
#include "quorvel/control/sign_in/network_sign_in.h"

#include "program/control_log.h"
#include "refusals/refusal.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/enrolment/join_request.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/sign_in/oidc/browser_sign_in.h"
#include "quorvel/control/sign_in/oidc/device_code_sign_in.h"
#include "quorvel/control/sign_in/oidc/id_token.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/browser_return.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

// A failure after the device was prompted: Forbidden, after an info event.
proto::ControlError did_not_complete(const base::Error& error, std::string_view network) {
  std::string text = error.chain_text();
  // Logged as info, not as a warning: somebody declining or giving up is ordinary.
  // sign_in_error_to_control_error is its counterpart for failures before the prompt.
  control_logger().with("network", network).info(SIGN_IN_DID_NOT_COMPLETE_LOG, text);
  return {proto::ControlErrorCode::Forbidden, std::move(text)};
}

// Replies are made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser in a coroutine twice.
proto::ControlReply error_reply(proto::ControlError error) {
  return proto::ControlReply{proto::ControlReply::Error{std::move(error)}};
}
proto::ControlReply error_reply(proto::ControlErrorCode code, std::string_view text) {
  return error_reply(proto::ControlError{code, std::string(text)});
}
// Passes on the provider's own addresses, code and lifetime; login_open uses a fixed lifetime
// instead.
proto::ControlReply login_prompt(const DeviceCode& code) {
  return proto::ControlReply{proto::ControlReply::LoginPrompt{
      code.verification_uri, code.verification_uri_complete, code.user_code, code.expires_in}};
}
proto::ControlReply login_open(std::string url, std::uint16_t port) {
  return proto::ControlReply{
      proto::ControlReply::LoginOpen{std::move(url), port, LOGIN_OPEN_EXPIRES_SECS}};
}

// Completes once the device's side of the stream ends (finished, reset, or the connection
// gone), or when cancelled. A device that waits sends nothing; whatever it sends is dropped.
asio::awaitable<void> device_side_ended(transport::RecvStream& recv) {
  // Each read overwrites the buffer, so a device that keeps sending costs no more memory.
  std::array<std::uint8_t, 256> dropped{};
  for (;;) {
    // Not a structured binding: g++ 12 mishandles bound names in coroutine frames.
    auto read =
        co_await recv.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    // as_tuple puts the error code first and turns the end of the stream into a value too, so an
    // ordinary end does not throw.
    if (std::get<0>(read)) {
      co_return;
    }
  }
}

// Writes the conversation's last answer, finishes this side and gives the device
// LAST_ANSWER_WAIT to take it. Fails with the write's error.
asio::awaitable<base::Result<void>>
send_last_answer(ControlStream& stream, proto::ControlReply answer, base::Clock& clock) {
  // The write's result is kept until the end; finishing and waiting go on even if it failed.
  base::Result<void> sent = co_await proto::send_typed_message(stream.send, answer);
  (void)co_await stream.send.finish();
  // Without this wait the stream could be dropped while the answer is still on its way. It ends
  // early once the device closes its side.
  asio::awaitable<void> ending = device_side_ended(stream.recv);
  (void)co_await (std::move(ending) || clock.wait_for(LAST_ANSWER_WAIT));
  co_return sent;
}

// A prompt that could not be written ends the sign-in with Internal and the write's error.
asio::awaitable<base::Result<void>> send_prompt(ControlStream& stream, proto::ControlReply prompt,
                                                base::Clock& clock, bool& prompted) {
  base::Result<void> sent = co_await proto::send_typed_message(stream.send, prompt);
  if (sent) {
    // `prompted` must come in as false. Callers look at it to learn whether the conversation goes
    // on; when it stays false, the last answer has already been tried.
    prompted = true;
    co_return base::ok();
  }
  proto::ControlReply answer =
      error_reply(proto::ControlErrorCode::Internal, sent.error().message());
  (void)co_await send_last_answer(stream, std::move(answer), clock);
  co_return std::move(sent.error());
}

// What the store says about a network when a sign-in starts.
struct NetworkSignIn {
  std::string name;
  // None when the network exists but has no provider set up.
  std::optional<SsoConfig> config;
};

// Who the identity is in the network, and the device enrolled for them.
struct SignedIn {
  // Set when the store refused the person: why.
  std::optional<std::string> refused;
  // This and the fields below are filled only when the person was not refused.
  std::string email;
  // Whether the match made the person a new member.
  bool added = false;
  DeviceRow row;
};

// `read.config` must hold a value, as it is taken out without a check; start_network_sign_in has
// refused the empty case by then.
SignInStart make_start(std::string network, NetworkSignIn read, Provider provider,
                       std::shared_ptr<const OidcHttpClient> client,
                       std::optional<Permits::Permit> slot) {
  SignInStart start{std::move(network),  std::move(read.name), std::move(*read.config),
                    std::move(provider), std::move(client),    std::nullopt};
  // An enrolled device comes without a slot. A stranger's slot moves into the start and is held as
  // long as that lives.
  if (slot) {
    start.slot.emplace(std::move(*slot));
  }
  return start;
}

} // namespace

// Logs a warning and answers Invalid, for failures of the settings or the provider that the person
// signing in cannot mend.
proto::ControlError sign_in_error_to_control_error(const base::Error& error,
                                                   std::string_view network) {
  std::string text = error.chain_text();
  control_logger().with("network", network).warn(SIGN_IN_FAILED_LOG, text);
  return {proto::ControlErrorCode::Invalid, std::move(text)};
}

// Does what both kinds of sign-in need before the device is prompted. The rate limit and the slot
// come first, then the ticket's form, then the store, and the provider last, so a request that
// fails early costs no network traffic.
asio::awaitable<base::Result<SignInStart>>
start_network_sign_in(NetworkSignInParts parts, crypto::EndpointId caller, std::string ticket) {
  const bool enrolled = co_await is_enrolled_endpoint(parts.store, parts.clock, caller);
  if (!take_rate_token(parts.limits.sign_ins, rate_key(caller),
                       enrolled ? Caller::Enrolled : Caller::Stranger, parts.clock.now())) {
    co_return too_many_requests_error().to_error();
  }
  // Strangers share a limited number of sign-ins under way, because each may wait for minutes on a
  // person. An enrolled device takes no slot. On the returns below, the slot goes with this local.
  std::optional<Permits::Permit> slot =
      enrolled ? std::optional<Permits::Permit>() : parts.limits.waiting.try_take();
  if (!enrolled && !slot) {
    co_return too_many_requests_error().to_error();
  }
  const std::string_view trimmed = proto::trim_white_space(ticket);
  // Tested before the substr, so the prefix is known to be there. The network's id is whatever
  // follows it, copied because `trimmed` only looks into `ticket`.
  if (!trimmed.starts_with(mesh::NETWORK_SIGN_IN_KEY_PREFIX)) {
    co_return refusal(proto::ControlErrorCode::InvalidKey, std::string(NOT_A_SIGN_IN_TICKET));
  }
  std::string network(trimmed.substr(mesh::NETWORK_SIGN_IN_KEY_PREFIX.size()));

  // One visit to the strand reads both the name and the settings. The lambda has its own copy of
  // the network's id, as the coroutine uses that again later.
  auto read = [store = parts.store.store, seal = parts.sign_in->seal,
               network]() -> base::Result<NetworkSignIn> {
    base::Result<std::string> name = get_network_name(*store, network);
    if (!name) {
      return refusal(proto::ControlErrorCode::InvalidKey, std::string(UNKNOWN_NETWORK));
    }
    // get_sso_settings needs the seal, so its absence is a storage error and not "not set up".
    if (!seal) {
      return base::Error(std::string(proto::CONTROL_STORAGE_ERROR));
    }
    base::Result<std::optional<SsoConfig>> config = get_sso_settings(*store, network, *seal);
    if (!config) {
      return std::move(config.error());
    }
    return NetworkSignIn{std::move(*name), std::move(*config)};
  };
  base::Result<NetworkSignIn> settings =
      co_await base::run_blocking(parts.store.strand, std::move(read));
  if (!settings) {
    co_return store_error_to_control_error(settings.error()).to_error();
  }
  // A failed read was handled above; here the read worked and found no settings, which the refusal
  // says with the network's name.
  if (!settings->config) {
    co_return refusal(proto::ControlErrorCode::Invalid,
                      fmt::format(fmt::runtime(SIGN_IN_NOT_SET_UP), settings->name));
  }

  // The client gets the executor beneath the strand, so that its traffic does not occupy the
  // store's strand.
  base::Result<std::shared_ptr<const OidcHttpClient>> client =
      parts.sign_in->provider_client(parts.store.strand.get_inner_executor());
  if (!client) {
    co_return sign_in_error_to_control_error(client.error(), network).to_error();
  }
  // Made as a named awaitable before the co_await, like the others here, because of how g++ 12
  // treats temporaries in coroutines.
  asio::awaitable<base::Result<Provider>> discovering =
      discover_oidc_provider(**client, *settings->config);
  base::Result<Provider> provider = co_await std::move(discovering);
  if (!provider) {
    co_return sign_in_error_to_control_error(provider.error(), network).to_error();
  }
  co_return make_start(std::move(network), std::move(*settings), std::move(*provider),
                       std::move(*client), std::move(slot));
}

// Enrols the device of a person the provider has identified. `start` is a reference, so the caller
// must keep it alive until this ends; the lambda copies the fields it needs. `how` becomes part of
// the activity's text.
asio::awaitable<base::Result<proto::ControlReply>>
finish_sign_in(NetworkSignInParts parts, const SignInStart& start, crypto::EndpointId caller,
               proto::DeviceInfo info, SignInIdentity identity, std::string_view how) {
  // The sign-in, or its refusal, is stored with its record.
  auto enrol = [seal = parts.sign_in->seal, network = start.network, issuer = start.config.issuer,
                client_id = start.config.client_id, identity = std::move(identity), caller,
                info = std::move(info), how = std::string(how),
                now_ms = parts.clock.unix_time_ms()](
                   Store& store, ControlActivities& noted) -> base::Result<SignedIn> {
    if (!seal) {
      return base::Error(std::string(proto::CONTROL_STORAGE_ERROR));
    }
    // Read again in the same change that enrols: minutes may have passed since the sign-in
    // started.
    base::Result<std::optional<SsoConfig>> config = get_sso_settings(store, network, *seal);
    if (!config) {
      return std::move(config.error());
    }
    // The identity was proved by the issuer and client the sign-in started with. If an
    // administrator has since switched to another provider, it says nothing about the new one, so
    // the person has to start again.
    if (!*config || (*config)->issuer != issuer || (*config)->client_id != client_id) {
      return refusal(proto::ControlErrorCode::Forbidden, std::string(SIGN_IN_SETTINGS_CHANGED));
    }
    // The allowed domains as they are now: changing them does not end a sign-in.
    base::Result<SsoMatch> match =
        match_sso_user(store, network, identity, (*config)->domains, now_ms);
    if (!match) {
      return std::move(match.error());
    }
    // A refusal is a successful result here, not an error, because its activity has to be stored.
    if (const auto* refused = std::get_if<SsoMatch::Refused>(&match->value)) {
      // Noted without a device, since none was enrolled.
      noted.push_back({network, std::nullopt,
                       fmt::format(fmt::runtime(SIGN_IN_REFUSED_ACTIVITY), refused->text)});
      SignedIn out;
      out.refused = refused->text;
      return out;
    }
    auto& member = std::get<SsoMatch::Member>(match->value);
    // Uses the member's address from the match, not one sent by the device.
    base::Result<DeviceRow> row =
        enrol_signed_in_device(store, network, member.email, false, "", caller, info, now_ms);
    if (!row) {
      return std::move(row.error());
    }
    // The device is enrolled either way; a pending one is only marked as waiting in the activity.
    const bool waits = row->device.status == proto::DeviceStatus::Pending;
    noted.push_back({row->network, row->device,
                     fmt::format(fmt::runtime(SIGNED_IN_ACTIVITY), member.email, row->device.name,
                                 how, member.added ? NEW_MEMBER_FROM_DOMAIN : "",
                                 waits ? IT_WAITS_FOR_APPROVAL : "")});
    SignedIn out;
    // Moved only after the activity's text has been made from the address.
    out.email = std::move(member.email);
    out.added = member.added;
    out.row = std::move(*row);
    return out;
  };
  // Commits without announcing, since the change may hold nothing but a refusal's record. The
  // announcement follows below for a real enrolment.
  base::Result<SignedIn> signed_in =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(enrol));
  if (!signed_in) {
    co_return store_error_to_control_error(signed_in.error()).to_error();
  }
  // The record is stored by now, so the device can be told; the text names the network by its
  // name, not its id.
  if (signed_in->refused) {
    co_return refusal(
        proto::ControlErrorCode::Forbidden,
        fmt::format(fmt::runtime(CANNOT_SIGN_IN_TO), start.network_name, *signed_in->refused));
  }
  DeviceRow& row = signed_in->row;
  // Straight after the commit, with no wait between: a cancellation cannot drop it.
  announce_network_change(*parts.live, row.network);
  control_logger()
      .with("email", signed_in->email)
      .with("device", row.device.name)
      .with("network", row.network)
      .info(SIGNED_IN_LOG);
  co_return co_await joined_answer(parts.store, parts.live, std::move(row));
}

// Signs in by device code: the device shows an address and a code, and the person confirms them
// elsewhere while this polls the provider. The result tells whether the last answer was written; a
// refused sign-in travels inside that answer.
asio::awaitable<base::Result<void>> converse_login(NetworkSignInParts parts,
                                                   crypto::EndpointId peer,
                                                   proto::ControlRequest request,
                                                   ControlStream stream) {
  auto login = std::get<proto::ControlRequest::Login>(std::move(request.value));
  base::Clock& clock = parts.clock;
  asio::awaitable<base::Result<SignInStart>> starting =
      start_network_sign_in(parts, peer, std::move(login.network));
  base::Result<SignInStart> start = co_await std::move(starting);
  // The error may come from a refusal or from the store, and both are turned into a reply in one
  // place.
  if (!start) {
    proto::ControlReply answer = error_reply(store_error_to_control_error(start.error()));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  // Asks the provider for the code before the device hears anything, so a failure here is a plain
  // error reply and no prompt.
  asio::awaitable<base::Result<DeviceCode>> asking =
      start_device_code_sign_in(*start->client, start->provider, start->config);
  base::Result<DeviceCode> code = co_await std::move(asking);
  if (!code) {
    proto::ControlError failed = sign_in_error_to_control_error(code.error(), start->network);
    proto::ControlReply answer = error_reply(std::move(failed));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  bool prompted = false;
  asio::awaitable<base::Result<void>> prompting =
      send_prompt(stream, login_prompt(*code), clock, prompted);
  // When the prompt failed, send_prompt has already sent the last answer and `sent` holds the
  // write's error, so nothing more is written.
  if (base::Result<void> sent = co_await std::move(prompting); !prompted) {
    co_return sent;
  }

  // Whichever ends first: the polling, or the device's waiting. The loser is cancelled, so a
  // device that went away stops the polling at once.
  asio::awaitable<base::Result<SignInIdentity>> polling = poll_device_code_token(
      *start->client, start->provider, start->config, std::move(*code), clock);
  // The device has nothing to send after the prompt, so its stream can be drained just to notice
  // that it left.
  asio::awaitable<void> waiting = device_side_ended(stream.recv);
  // Index 0 is the polling's result and index 1 the end of the device's side.
  std::variant<base::Result<SignInIdentity>, std::monostate> raced =
      co_await (std::move(polling) || std::move(waiting));
  if (raced.index() == 1) {
    proto::ControlReply answer =
        error_reply(proto::ControlErrorCode::Invalid, DEVICE_STOPPED_WAITING);
    // Still worth writing: a device that only finished its sending side can read the answer.
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  base::Result<SignInIdentity> identity = std::move(std::get<0>(raced));
  // The polling ended by itself without an identity, for example because the person declined.
  if (!identity) {
    proto::ControlError failed = did_not_complete(identity.error(), start->network);
    proto::ControlReply answer = error_reply(std::move(failed));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  asio::awaitable<base::Result<proto::ControlReply>> finishing =
      finish_sign_in(parts, *start, peer, std::move(login.info), std::move(*identity), WITH_SSO);
  base::Result<proto::ControlReply> joined = co_await std::move(finishing);
  proto::ControlReply answer = control_answer(std::move(joined));
  // finish_sign_in has committed by now, so a failed write here does not undo the enrolment.
  co_return co_await send_last_answer(stream, std::move(answer), clock);
}

// Signs in through a browser on the device: the device opens the address it is sent and returns
// what the browser brought back. Unlike the device code, the stream carries one more message, so
// device_side_ended must not run during the wait, as it would swallow that message.
asio::awaitable<base::Result<void>> converse_login_browser(NetworkSignInParts parts,
                                                           crypto::EndpointId peer,
                                                           proto::ControlRequest request,
                                                           ControlStream stream) {
  auto login = std::get<proto::ControlRequest::LoginBrowser>(std::move(request.value));
  base::Clock& clock = parts.clock;
  asio::awaitable<base::Result<SignInStart>> starting =
      start_network_sign_in(parts, peer, std::move(login.network));
  base::Result<SignInStart> start = co_await std::move(starting);
  if (!start) {
    proto::ControlReply answer = error_reply(store_error_to_control_error(start.error()));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  // The request is kept whole until the exchange, which needs it together with the browser's
  // return.
  base::Result<AuthorizationRequest> authorization =
      build_authorization_url(start->provider, start->config);
  if (!authorization) {
    proto::ControlError failed =
        sign_in_error_to_control_error(authorization.error(), start->network);
    proto::ControlReply answer = error_reply(std::move(failed));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  bool prompted = false;
  // The device gets the redirect port along with the address.
  asio::awaitable<base::Result<void>> prompting = send_prompt(
      stream, login_open(authorization->url, start->config.redirect_port), clock, prompted);
  if (base::Result<void> sent = co_await std::move(prompting); !prompted) {
    co_return sent;
  }

  // MAX_BROWSER_RETURN bounds how much the device can make this side read.
  asio::awaitable<base::Result<proto::BrowserReturn>> reading =
      proto::receive_typed_message<proto::BrowserReturn>(stream.recv, proto::MAX_BROWSER_RETURN);
  // Index 0 is the read, whether it worked or failed; index 1 is the clock, which means that the
  // time ran out.
  std::variant<base::Result<proto::BrowserReturn>, base::Result<void>> raced =
      co_await (std::move(reading) || clock.wait_for(BROWSER_SIGN_IN_LIMIT));
  // A control plane that stops cancels both waits, and the read's end can come first (it
  // crosses to the endpoint's thread and back): the device did not stop waiting then.
  const bool read_cancelled = raced.index() == 0 && !std::get<0>(raced) &&
                              std::get<0>(raced).error().is(base::ErrorKind::Cancelled);
  // Forbidden says that nobody finished in time. Other failed reads go on to the Invalid answer
  // below.
  if (raced.index() == 1 || read_cancelled) {
    proto::ControlReply answer =
        error_reply(proto::ControlErrorCode::Forbidden, NOBODY_FINISHED_IN_BROWSER);
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  base::Result<proto::BrowserReturn> back = std::move(std::get<0>(raced));
  // Here the stream ended or failed before a usable message came.
  if (!back) {
    proto::ControlReply answer =
        error_reply(proto::ControlErrorCode::Invalid, DEVICE_STOPPED_WAITING);
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  // Takes the time at this point, after the wait for the browser, not from the start of the
  // conversation.
  asio::awaitable<base::Result<SignInIdentity>> exchanging =
      finish_browser_sign_in(*start->client, start->provider, start->config,
                             std::move(*authorization), std::move(*back), unix_now_seconds(clock));
  base::Result<SignInIdentity> identity = co_await std::move(exchanging);
  // The device was prompted, so this is answered like a failed polling: Forbidden, with an info
  // event.
  if (!identity) {
    proto::ControlError failed = did_not_complete(identity.error(), start->network);
    proto::ControlReply answer = error_reply(std::move(failed));
    co_return co_await send_last_answer(stream, std::move(answer), clock);
  }
  // The same ending as for the device code; WITH_SSO_IN_BROWSER only changes the activity's
  // wording.
  asio::awaitable<base::Result<proto::ControlReply>> finishing = finish_sign_in(
      parts, *start, peer, std::move(login.info), std::move(*identity), WITH_SSO_IN_BROWSER);
  base::Result<proto::ControlReply> joined = co_await std::move(finishing);
  proto::ControlReply answer = control_answer(std::move(joined));
  co_return co_await send_last_answer(stream, std::move(answer), clock);
}

} // namespace quorvel::control
