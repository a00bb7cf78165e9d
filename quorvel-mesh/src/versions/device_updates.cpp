/*
 * Asks chosen devices to update themselves and turns their answers into problem lines and a short
 * summary. update_devices fetches the device list and wraps the network call in a callback;
 * update_listed_devices takes both and works out whom to ask and what to report. It asks in up to
 * two rounds: a Windows agent is first asked through an online client on the same computer where
 * one can be told, and directly in the second round if that client did not take the request. The
 * id text of a device joins requests, answers and names throughout.
 */
#include "quorvel/mesh/versions/device_updates.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/versions/update_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace quorvel::mesh {

namespace {

namespace asio = boost::asio;

// A failed answer and `Cannot` count as not taken; any other status counts as taken.
bool took_update_request(const DeviceAnswer& answer) {
  return answer && !std::holds_alternative<proto::UpdateStatus::Cannot>(answer->status.value);
}

std::string trimmed(std::string text) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  const auto is_space = [](unsigned char c) {
    return std::isspace(c) != 0;
  };
  const auto first = std::ranges::find_if_not(text, is_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  // For text of spaces alone `first` is the end and `last` the beginning, so the comparison fails
  // and the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

std::string summary_of(std::size_t updating, const std::vector<AskedThrough>& app_took) {
  std::string summary;
  if (updating == 1) {
    summary = "1 device updates itself now.";
  } else if (updating >= 2) {
    summary = fmt::format("{} devices update themselves now.", updating);
  }
  if (!app_took.empty()) {
    std::vector<std::string> machines;
    for (const AskedThrough& pair : app_took) {
      machines.push_back(pair.machine.name);
    }
    // The leading space parts this sentence from the first one. With `updating` at 0 there is no
    // first one, and the trim below removes the space.
    summary +=
        fmt::format(" The app on the same computer also updates {}.", fmt::join(machines, ", "));
  }
  return trimmed(std::move(summary));
}

} // namespace

bool is_requested_device(const std::vector<std::string>& requested, const proto::Device& device) {
  return std::ranges::find(requested, device.id.to_string()) != requested.end();
}

std::optional<std::string> app_on_same_computer(const proto::Device& machine,
                                                const std::vector<proto::Device>& kept) {
  if (machine.kind != proto::DeviceKind::Agent || machine.info.os != "windows") {
    return std::nullopt;
  }
  const auto same_computer = [&machine](const proto::Device& device) {
    return device.info.os == "windows" && device.info.hostname == machine.info.hostname;
  };
  // `machine` is counted too when it is in `kept`, so 1 is the usual result. With 2 agents under
  // one hostname, the name no longer tells which computer the client runs on.
  const auto machines = std::ranges::count_if(kept, [&](const proto::Device& device) {
    return same_computer(device) && device.kind == proto::DeviceKind::Agent;
  });
  if (machines >= 2) {
    return std::nullopt;
  }
  // Offline clients are passed over, and with several online the first in list order is taken.
  const auto app = std::ranges::find_if(kept, [&](const proto::Device& device) {
    return same_computer(device) && device.kind == proto::DeviceKind::Client && device.online;
  });
  if (app == kept.end()) {
    return std::nullopt;
  }
  return app->id.to_string();
}

SplitAppAnswers split_app_answers(std::vector<AskedThrough> pairs,
                                  const CollectedAnswers& answers) {
  SplitAppAnswers split;
  for (AskedThrough& pair : pairs) {
    const auto answer = answers.find(pair.app_key);
    // An app with no answer at all is treated like one that refused, so its machine still gets
    // asked directly.
    if (answer != answers.end() && took_update_request(answer->second)) {
      split.app_took.push_back(std::move(pair));
    } else {
      split.app_did_not.push_back(std::move(pair));
    }
  }
  return split;
}

std::map<std::string, std::string> device_names_by_id(const std::vector<proto::Device>& devices) {
  std::map<std::string, std::string> names;
  for (const proto::Device& device : devices) {
    names.emplace(device.id.to_string(), device.name);
  }
  return names;
}

asio::awaitable<base::Result<UpdateOutcome>>
update_listed_devices(std::vector<proto::Device> listed, std::vector<std::string> requested,
                      AskDevicesToUpdate ask) {
  std::vector<proto::Device> kept = std::move(listed);
  // `kept` stays wider than the request: an app that can stand in for a machine need not have been
  // requested itself.
  keep_listed_askable_devices(kept, std::nullopt);
  std::vector<proto::Device> selected;
  std::ranges::copy_if(kept, std::back_inserter(selected), [&requested](const proto::Device& d) {
    return is_requested_device(requested, d);
  });
  if (selected.empty()) {
    co_return base::Error(std::string(NO_ASKABLE_DEVICES), base::ErrorKind::InvalidInput);
  }

  // Keyed, so that a device that is both requested and the app of a requested machine is asked
  // once.
  std::map<std::string, proto::Device> first_pass;
  std::vector<AskedThrough> pairs;
  for (const proto::Device& device : selected) {
    if (std::optional<std::string> app = app_on_same_computer(device, kept)) {
      const auto app_device = std::ranges::find_if(
          kept, [&app](const proto::Device& d) { return d.id.to_string() == *app; });
      // The key is copied here, before the next line moves it away.
      first_pass.insert_or_assign(*app, *app_device);
      pairs.push_back(AskedThrough{device, std::move(*app)});
    } else {
      first_pass.insert_or_assign(device.id.to_string(), device);
    }
  }
  std::vector<proto::Device> asked_first;
  for (auto& [key, device] : first_pass) {
    asked_first.push_back(std::move(device));
  }
  CollectedAnswers answers = co_await ask(std::move(asked_first));

  SplitAppAnswers split = split_app_answers(std::move(pairs), answers);
  std::vector<proto::Device> asked_second;
  // Example: agent A is requested, its app B is not, and B answers `Cannot`. B's answer is erased,
  // A is asked, and the outcome speaks of A alone.
  for (const AskedThrough& pair : split.app_did_not) {
    // The app was asked only on the machine's behalf; the machine's own answer speaks for it.
    if (std::ranges::find(requested, pair.app_key) == requested.end()) {
      answers.erase(pair.app_key);
    }
    asked_second.push_back(pair.machine);
  }
  if (!asked_second.empty()) {
    for (auto& [key, answer] : co_await ask(std::move(asked_second))) {
      answers.insert_or_assign(key, std::move(answer));
    }
  }

  const std::map<std::string, std::string> names = device_names_by_id(kept);
  UpdateOutcome outcome;
  std::size_t updating = 0;
  // A machine that is updated through its app was not asked itself, so it adds nothing to
  // `updating`; the summary names it from `app_took` instead.
  for (const auto& [key, answer] : answers) {
    const auto named = names.find(key);
    const std::string& name = named != names.end() ? named->second : key;
    if (!answer) {
      outcome.lines.push_back(fmt::format("{}: {}", name, answer.error().chain_text()));
    } else if (const auto* cannot =
                   std::get_if<proto::UpdateStatus::Cannot>(&answer->status.value)) {
      outcome.lines.push_back(fmt::format("{}: {}", name, cannot->text));
    } else {
      ++updating;
    }
  }
  std::ranges::sort(outcome.lines);
  outcome.summary = summary_of(updating, split.app_took);
  co_return outcome;
}

asio::awaitable<base::Result<UpdateOutcome>>
update_devices(std::shared_ptr<const VersionClient> client, std::vector<std::string> requested) {
  auto listing = list_network_devices(client->app, client->timeout);
  base::Result<std::vector<proto::Device>> devices = co_await std::move(listing);
  if (!devices) {
    co_return std::move(devices.error());
  }
  // Done before `ask` is made, so the listed addresses are handed to the lookup before a device is
  // contacted.
  add_device_addresses_to_lookup(*client->app.node.lookup, *devices);
  AskDevicesToUpdate ask = [client](std::vector<proto::Device> devices) {
    return ask_devices(client, std::move(devices),
                       proto::UpgradeRequest{proto::UpgradeRequest::Update{}});
  };
  co_return co_await update_listed_devices(std::move(*devices), std::move(requested),
                                           std::move(ask));
}

} // namespace quorvel::mesh
