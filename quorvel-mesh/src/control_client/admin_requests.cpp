/*
 * Sends administrative requests to the control plane, one request on one connection per call, and
 * unwraps the answer. A public function builds the request, `ask` passes it to request_once, and
 * `ask_for` narrows the reply to the expected kind. Targets are moved down this chain, so a
 * caller's target is spent after one call. Changes to settings get a further check, because an
 * answer that arrives doesn't prove that each part of the change was understood.
 */
#include "quorvel/mesh/control_client/admin_requests.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Connecting and answering share `target.limit`, as request_once sets one deadline for both.
asio::awaitable<base::Result<Reply>> ask(ControlTarget target, Request request) {
  auto asking = request_once(std::move(target.node), std::move(target.control), target.limit,
                             std::move(request));
  co_return co_await std::move(asking);
}

// The one request, and the content of the one kind of answer that it expects.
template <class Answer>
asio::awaitable<base::Result<Answer>> ask_for(ControlTarget target, Request request) {
  auto asking = ask(std::move(target), std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return reply_of_kind<Answer>(std::move(*reply));
}

// The Unsupported kind lets a caller tell an outdated control plane from a refusal or a lost
// connection.
base::Error too_old(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::Unsupported);
}

} // namespace

asio::awaitable<base::Result<proto::AuditPage>> query_control_audit_page(ControlTarget target,
                                                                         proto::AuditQuery query) {
  Request request{Request::QueryAudit{std::move(query)}};
  auto asking = ask_for<Reply::Audit>(std::move(target), std::move(request));
  auto audit = co_await std::move(asking);
  if (!audit) {
    co_return std::move(audit.error());
  }
  co_return std::move(audit->page);
}

// Compares the answer with the change and reports the first part that didn't take. Fields the
// change leaves unset are not checked, so a plain change still works with a control plane that
// lacks the newer ones.
base::Result<NetworkSettings> settings_applied(const proto::SettingsChange& change,
                                               const Reply::Settings& answer) {
  // Asking for 30 days and reading back 7 fails here; reading back 30 passes.
  if (change.keep_activity_days && answer.keep_activity_days != *change.keep_activity_days) {
    return too_old(TOO_OLD_FOR_ACTIVITY_TEXT);
  }
  // A map_size of 0 in the answer is taken to mean that the control plane has no connection map,
  // so one test covers all three fields. Their values are not compared.
  if ((change.reports || change.reports_log || change.map_size) && answer.map_size == 0) {
    return too_old(TOO_OLD_FOR_CONNECTION_MAP_TEXT);
  }
  // Only the presence of a channel is tested, not whether it equals the one asked for.
  if (change.update_channel && !answer.update_channel) {
    return too_old(TOO_OLD_FOR_UPDATE_CHANNELS_TEXT);
  }
  // Fields the answer leaves out get defaults: empty Reports and the Dev channel. A caller can't
  // tell such a default from a value the control plane sent.
  return NetworkSettings{answer.settings.approve_devices,
                         answer.settings.max_device_age_secs,
                         answer.keep_activity_days,
                         answer.reports.value_or(proto::Reports{}),
                         answer.map_size,
                         answer.update_channel.value_or(proto::UpdateChannel::Dev)};
}

asio::awaitable<base::Result<NetworkSettings>>
change_network_settings(ControlTarget target, proto::SettingsChange change) {
  // The change is copied into the request, because settings_applied needs it again once the answer
  // is there.
  Request request{Request::ChangeSettings{change}};
  auto asking = ask_for<Reply::Settings>(std::move(target), std::move(request));
  auto settings = co_await std::move(asking);
  if (!settings) {
    co_return std::move(settings.error());
  }
  co_return settings_applied(change, *settings);
}

asio::awaitable<base::Result<proto::UpdateChannel>>
change_update_channel(ControlTarget target, proto::UpdateChannel channel) {
  // With only the channel set, the first two checks of settings_applied can't fail. The channel
  // returned below comes from the answer and not from the Dev default, since an answer without one
  // is an error.
  proto::SettingsChange change;
  change.update_channel = channel;
  auto changing = change_network_settings(std::move(target), change);
  auto settings = co_await std::move(changing);
  if (!settings) {
    co_return std::move(settings.error());
  }
  co_return settings->update_channel;
}

asio::awaitable<base::Result<ControlJoinKey>>
ask_control_for_join_key(ControlTarget target, Request::CreateJoinKey terms) {
  Request request{std::move(terms)};
  auto asking = ask_for<Reply::JoinKey>(std::move(target), std::move(request));
  auto key = co_await std::move(asking);
  if (!key) {
    co_return std::move(key.error());
  }
  co_return ControlJoinKey{std::move(key->key), std::move(key->ticket)};
}

asio::awaitable<base::Result<proto::NetworkRelays>>
get_or_set_network_relays(ControlTarget target, std::optional<Request::SetRelays> change) {
  // Without a change this only reads the relays, with one it sets them. Both requests are answered
  // by the same kind of reply, so the rest is shared.
  Request request = change ? Request{std::move(*change)} : Request{Request::Relays{}};
  auto asking = ask_for<Reply::Relays>(std::move(target), std::move(request));
  auto relays = co_await std::move(asking);
  if (!relays) {
    co_return std::move(relays.error());
  }
  co_return std::move(relays->relays);
}

base::Result<std::optional<proto::SsoSettings>> take_sign_in_settings_answer(Reply answer) {
  // request_once already turns a refusal into an error, so this branch matters for a reply
  // obtained in another way. It must precede reply_of_kind, which takes the reply away.
  if (auto* refused = std::get_if<Reply::Error>(&answer.value)) {
    return ControlRefused{std::move(refused->error)}.to_error();
  }
  auto sso = reply_of_kind<Reply::Sso>(std::move(answer));
  if (!sso) {
    return std::move(sso.error());
  }
  // Success with an empty optional means that no sign-in settings are present, which callers must
  // keep apart from a failure.
  return std::move(sso->settings);
}

namespace {

asio::awaitable<base::Result<std::optional<proto::SsoSettings>>> ask_sso(ControlTarget target,
                                                                         Request request) {
  auto asking = ask(std::move(target), std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return take_sign_in_settings_answer(std::move(*reply));
}

} // namespace

// Sends the same request as ask_sign_in_settings, but returns the whole answer instead of only its
// settings.
asio::awaitable<base::Result<Reply::Sso>> ask_company_sign_in(ControlTarget target) {
  Request request{Request::Sso{}};
  auto asking = ask_for<Reply::Sso>(std::move(target), std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<void>> revoke_control_join_key(ControlTarget target, std::string key) {
  Request request{Request::RevokeKey{std::move(key)}};
  auto asking = ask_for<Reply::KeyRevoked>(std::move(target), std::move(request));
  auto revoked = co_await std::move(asking);
  if (!revoked) {
    co_return std::move(revoked.error());
  }
  // The KeyRevoked answer serves only as confirmation; its content is dropped.
  co_return base::ok();
}

asio::awaitable<base::Result<std::optional<proto::SsoSettings>>>
ask_sign_in_settings(ControlTarget target) {
  Request request{Request::Sso{}};
  auto asking = ask_sso(std::move(target), std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<std::optional<proto::SsoSettings>>>
set_sign_in_settings(ControlTarget target, std::optional<proto::SsoSettings> settings) {
  // Raises a short limit to SIGN_IN_SETTINGS_LIMIT and keeps a longer one. It must be done before
  // the target is moved into ask_sso, which reads the limit.
  target.limit = std::max<base::Clock::duration>(target.limit, SIGN_IN_SETTINGS_LIMIT);
  Request request{Request::SetSso{std::move(settings)}};
  auto asking = ask_sso(std::move(target), std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::ConnectionMap>> ask_connection_map(ControlTarget target) {
  Request request{Request::ConnectionMap{}};
  auto asking = ask_for<Reply::ConnectionMap>(std::move(target), std::move(request));
  auto map = co_await std::move(asking);
  if (!map) {
    co_return std::move(map.error());
  }
  co_return std::move(map->map);
}

} // namespace quorvel::mesh
