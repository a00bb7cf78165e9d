/*
 * Serves both halves of a sign-in by mailed code. The start checks the address, rate limits and
 * settings, records a code for the calling device and mails it. The finish checks the typed code,
 * reads the settings again and enrols the device in one recorded change that is then announced.
 * The code is tied to the device's endpoint id, so both requests must come from the same device.
 * Store work runs on the store's strand, and expected failures come back as refusals the device
 * can be shown.
 */
#include "quorvel/control/sign_in/email_sign_in.h"

#include "program/control_log.h"
#include "refusals/refusal.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/enrolment/join_request.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Whether the settings let `email` create an account: open, or its address or domain listed.
bool allowed_by_settings(const EmailConfig& config, std::string_view email) {
  if (config.open) {
    return true;
  }
  const std::string_view domain = email.substr(email.rfind('@') + 1);
  return std::ranges::any_of(
      config.allow, [&](const std::string& entry) { return entry == email || entry == domain; });
}

// Carries what one visit to the store found back to the coroutine.
struct AddressCheck {
  // None when sign-in by email is not set up.
  std::optional<EmailConfig> config;
  // Only looked up when the settings do not let the address in.
  bool known = false;
};

} // namespace

// Gives the mail settings if `email` may sign in. An address passes when the settings allow it or
// when it already has a network, so narrowing the list does not shut out existing accounts.
asio::awaitable<base::Result<EmailConfig>> find_email_network_for_address(EmailSignInParts parts,
                                                                          std::string email) {
  // Captures its own store handle, seal and address, because it runs on the strand and not in this
  // coroutine.
  auto read = [store = parts.store.store, seal = parts.sign_in->seal,
               email]() -> base::Result<AddressCheck> {
    // Without a seal the stored settings cannot be read, which is answered as a storage error.
    if (!seal) {
      return base::Error(std::string(proto::CONTROL_STORAGE_ERROR));
    }
    auto config = get_email_settings(*store, *seal);
    if (!config) {
      return config.error();
    }
    AddressCheck check{std::move(*config)};
    if (check.config && !allowed_by_settings(*check.config, email)) {
      auto network = find_email_sign_in_network(*store, email);
      if (!network) {
        return network.error();
      }
      check.known = network->has_value();
    }
    return check;
  };
  base::Result<AddressCheck> check =
      co_await base::run_blocking(parts.store.strand, std::move(read));
  if (!check) {
    co_return store_error_to_control_error(check.error()).to_error();
  }
  if (!check->config) {
    co_return refusal(proto::ControlErrorCode::Invalid, std::string(EMAIL_SIGN_IN_NOT_SET_UP));
  }
  // `known` stays false for an address the settings allow, as no lookup was made, so both have to
  // be asked.
  if (!allowed_by_settings(*check->config, email) && !check->known) {
    co_return refusal(proto::ControlErrorCode::Forbidden,
                      fmt::format(fmt::runtime(NO_ACCOUNT_YET), email));
  }
  co_return std::move(*check->config);
}

asio::awaitable<base::Result<proto::ControlReply>>
answer_email_start(EmailSignInParts parts, crypto::EndpointId peer,
                   proto::ControlRequest::EmailStart start) {
  base::Result<std::string> email = mesh::parse_email_address(start.email);
  if (!email) {
    co_return refusal(proto::ControlErrorCode::Invalid, email.error().chain_text());
  }
  const bool enrolled = co_await is_enrolled_endpoint(parts.store, parts.clock, peer);
  // Counted per device and before the settings are read, so a device over its limit causes no work
  // on them.
  if (!take_rate_token(parts.limits.sign_ins, rate_key(peer),
                       enrolled ? Caller::Enrolled : Caller::Stranger, parts.clock.now())) {
    co_return too_many_requests_error().to_error();
  }
  base::Result<EmailConfig> config = co_await find_email_network_for_address(parts, *email);
  if (!config) {
    co_return config.error();
  }
  // A second limit, per address, so that many devices together cannot flood one inbox. It is
  // always counted as for a stranger, enrolled or not. It comes after the settings check, so a
  // refused address uses up nothing.
  if (!take_rate_token(parts.limits.emails, crypto::blake3(base::as_bytes(*email)),
                       Caller::Stranger, parts.clock.now())) {
    co_return refusal(proto::ControlErrorCode::Busy, std::string(TOO_MANY_CODES));
  }
  SignInServices& sign_in = *parts.sign_in;
  // Recorded before the mail goes out, so the code already works when the mail arrives.
  base::Result<std::string> code =
      issue_email_sign_in_code(sign_in.codes, peer, *email, parts.clock.now());
  if (!code) {
    control_logger().warn(MAKING_A_CODE_FAILED, code.error().chain_text());
    co_return refusal(proto::ControlErrorCode::Internal, std::string(NO_CODE_MADE));
  }
  // Uses the executor beneath the strand: on the strand itself, a slow mail server would hold up
  // the store's work.
  base::Result<void> sent = co_await send_sign_in_code_email(
      std::move(*config), *email, std::move(*code), std::move(start.info.hostname),
      parts.store.strand.get_inner_executor(), sign_in.mail);
  if (!sent) {
    // The code did not reach anyone, so its entry is dropped instead of waiting for its expiry.
    forget_pending_sign_in(sign_in.codes, peer);
    control_logger().warn(SENDING_A_CODE_FAILED, sent.error().chain_text());
    // The cause goes to the log only; the device gets a general text.
    co_return refusal(proto::ControlErrorCode::Internal, std::string(EMAIL_NOT_SENT));
  }
  // Tells the device how many seconds the code works.
  co_return proto::ControlReply{proto::ControlReply::EmailSent{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(SIGN_IN_CODE_WORKS_FOR).count())}};
}

asio::awaitable<base::Result<proto::ControlReply>>
answer_email_finish(EmailSignInParts parts, crypto::EndpointId peer,
                    proto::ControlRequest request) {
  // Throws on another kind of request, so the caller must have chosen this handler by the
  // request's kind.
  auto finish = std::get<proto::ControlRequest::EmailFinish>(std::move(request.value));
  const bool enrolled = co_await is_enrolled_endpoint(parts.store, parts.clock, peer);
  if (!take_rate_token(parts.limits.joins, rate_key(peer),
                       enrolled ? Caller::Enrolled : Caller::Stranger, parts.clock.now())) {
    co_return too_many_requests_error().to_error();
  }
  // A right code is used up here. If a later step fails, the device has to ask for a new one.
  base::Result<std::string> email =
      check_email_sign_in_code(parts.sign_in->codes, peer, finish.code, parts.clock.now());
  if (!email) {
    co_return email.error();
  }
  // Read again because the settings may have changed since the mail was sent.
  base::Result<EmailConfig> config = co_await find_email_network_for_address(parts, *email);
  if (!config) {
    co_return config.error();
  }
  // The enrolment (and the network a sign-up makes) is stored with its records.
  auto enrol = [email = *email, peer = peer, info = std::move(finish.info),
                now_ms = parts.clock.unix_time_ms()](
                   Store& store, ControlActivities& noted) -> base::Result<EmailEnrolment> {
    base::Result<EmailEnrolment> enrolment = enrol_by_email(store, email, peer, info, now_ms);
    if (!enrolment) {
      return enrolment;
    }
    const DeviceRow& row = enrolment->device;
    // For a sign-up the network's creation is noted first, so the record tells it before the
    // device that joined.
    if (enrolment->made_network) {
      noted.push_back({row.network, std::nullopt,
                       fmt::format(fmt::runtime(CREATED_NETWORK_BY_SIGNING_UP), email)});
    }
    // The empty text leaves no trace in the sentence when the device is not pending.
    const std::string_view waits =
        row.device.status == proto::DeviceStatus::Pending ? IT_WAITS_FOR_APPROVAL : "";
    noted.push_back(
        {row.network, row.device,
         fmt::format(fmt::runtime(SIGNED_IN_WITH_EMAILED_CODE), email, row.device.name, waits)});
    return enrolment;
  };
  // Stores and announces in one call, unlike the sign-in through a provider, where a refusal is
  // stored too.
  base::Result<EmailEnrolment> enrolment = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(enrol));
  if (!enrolment) {
    co_return store_error_to_control_error(enrolment.error()).to_error();
  }
  DeviceRow& row = enrolment->device;
  control_logger()
      .with("email", *email)
      .with("device", row.device.name)
      .with("network", row.network)
      .info(SIGNED_IN_BY_EMAIL_LOG);
  // The row may be moved now, as the log above was the last to read it.
  co_return co_await joined_answer(parts.store, parts.live, std::move(row));
}

asio::awaitable<base::Result<void>> converse_email_start(EmailSignInParts parts,
                                                         crypto::EndpointId peer,
                                                         proto::ControlRequest request,
                                                         ControlStream stream) {
  auto start = std::get<proto::ControlRequest::EmailStart>(std::move(request.value));
  // A refusal is an answer as well: control_answer turns either outcome into a reply. The result
  // of this coroutine only tells whether that reply could be sent.
  base::Result<proto::ControlReply> answer =
      co_await answer_email_start(parts, peer, std::move(start));
  // Named outside the co_await: g++ 12 destroys the arguments of a call inside one twice.
  proto::ControlReply reply = control_answer(std::move(answer));
  co_return co_await send_answer_within_300s(std::move(stream.send), std::move(reply), parts.clock);
}

} // namespace quorvel::control
