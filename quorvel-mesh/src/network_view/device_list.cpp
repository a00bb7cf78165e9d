/*
 * Joins the devices reported by the control plane with the entries of the rules into one sorted
 * list, as seen from this device. For a device in both, the rules decide name, kind, role, tags,
 * status and access, while the report supplies what is observed: info, online state, last contact
 * and addresses. Merged entries leave the map, so what remains afterwards is known to the rules
 * alone. While the keeper has no known rules, the reported list is passed on instead, set to
 * pending if the keeper holds anything at all.
 */
#include "quorvel/mesh/network_view/device_list.h"

#include "quorvel/mesh/network_view/device_access.h"
#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/clock.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

namespace quorvel::mesh {
namespace {

using proto::Device;
using proto::DeviceKind;
using proto::DeviceStatus;

// The person number of a rules owner "#7" or "#+7"; none for anything else.
std::optional<std::uint32_t> owner_number(std::string_view user) {
  if (!user.starts_with('#')) {
    return std::nullopt;
  }
  std::string_view digits = user.substr(1);
  // std::from_chars takes no leading plus itself, so one is skipped here; "#++7" is still refused.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  std::uint32_t number = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, code] = std::from_chars(digits.data(), end, number);
  // The whole rest must be one number: "#" has no digits, "#7a" stops early, and a number beyond
  // 32 bits comes back as an error code.
  if (digits.empty() || code != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return number;
}

// Who may do what on whom, from the view of the own entry.
class AccessOf {
public:
  // Keeps a span into `rules` and a pointer into `own`, so both must outlive this object and stay
  // in place.
  AccessOf(const Known& rules, const std::optional<Device>& own) : rules_(rules.document.access) {
    // Only an active client has a view of access. For any other own entry, for none, or with an
    // empty rule list, the viewer stays null and every target gets no access text.
    viewer_ = own && own->kind == DeviceKind::Client && own->status == DeviceStatus::Active &&
                      !rules_.empty()
                  ? &*own
                  : nullptr;
  }

  std::optional<std::string> operator()(const Device& target) const {
    if (viewer_ == nullptr || target.kind != DeviceKind::Agent) {
      return std::nullopt;
    }
    return device_access_text(access_between(rules_, *viewer_, target));
  }

private:
  std::span<const proto::Rule> rules_;
  const Device* viewer_ = nullptr;
};

void sort_for_view(std::vector<Device>& devices) {
  // Stable, so devices of equal kind and name keep the order in which they were added: reported
  // ones first, then those from the rules by id.
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    if (a.kind != b.kind) {
      return a.kind < b.kind;
    }
    return a.name < b.name;
  });
}

} // namespace

// Replaces a numbered owner with the email from the directory: "#7" becomes the email of the
// person with number 7. Text of another form, a missing directory or an unknown number leaves
// `user` as it is.
std::string owner_text(const std::string& user, const std::optional<Directory>& directory) {
  const std::optional<std::uint32_t> number = owner_number(user);
  if (!number || !directory) {
    return user;
  }
  const auto& people = directory->people;
  const auto person = std::find_if(people.begin(), people.end(),
                                   [&](const Entry& e) { return e.number == *number; });
  return person != people.end() ? person->email : user;
}

std::vector<Device> list_devices_for_view(const Known& rules, std::span<const Device> devices,
                                          const EndpointId& own, std::uint64_t now) {
  std::map<EndpointId, Device> entries;
  for (Device& entry : list_device_entries(rules, now)) {
    // The id is copied first because the entry is moved away in the next statement. A later entry
    // with the same id replaces the earlier one.
    const EndpointId id = entry.id;
    entries.insert_or_assign(id, std::move(entry));
  }
  std::optional<Device> own_entry;
  if (const auto found = entries.find(own); found != entries.end()) {
    // A copy, because the loop below moves entries out of the map and erases them, the own one
    // included, while `access_of` still points at it.
    own_entry = found->second;
  }
  const AccessOf access_of(rules, own_entry);
  const std::optional<Directory>& directory = rules.directory;

  std::vector<Device> view;
  view.reserve(devices.size() + entries.size());
  for (const Device& listed : devices) {
    const auto found = entries.find(listed.id);
    // The rules do not know this device, so whatever role, tags or access the report gives it is
    // dropped and it is shown as pending.
    if (found == entries.end()) {
      Device waiting = listed;
      waiting.role = proto::MemberRole::Member;
      waiting.tags.clear();
      waiting.access.reset();
      waiting.status = DeviceStatus::Pending;
      view.push_back(std::move(waiting));
      continue;
    }
    Device entry = std::move(found->second);
    // Taken out so that the loop over the remaining entries does not list the device a second
    // time.
    entries.erase(found);
    Device merged;
    // The rules decide on the entry as they give it, before its name or owner is dressed up.
    merged.access = access_of(entry);
    merged.id = entry.id;
    merged.name = entry.name.empty() ? format_check_code(entry.id.bytes()) : std::move(entry.name);
    merged.kind = entry.kind;
    merged.role = entry.role;
    merged.info = listed.info;
    merged.online = listed.online;
    merged.last_seen_ms = listed.last_seen_ms;
    merged.addrs = listed.addrs;
    merged.tags = std::move(entry.tags);
    merged.status = entry.status;
    merged.expires_ms = entry.expires_ms;
    if (entry.user) {
      // Without the directory the control plane's owner text says more than a number.
      merged.user = directory ? owner_text(*entry.user, directory) : listed.user;
    }
    view.push_back(std::move(merged));
  }

  // Devices that were not reported are shown only to a device that is itself active under the
  // rules.
  if (own_entry && own_entry->status == DeviceStatus::Active) {
    for (auto& [id, entry] : entries) {
      // Unlike a reported device, which gets a check code in place of a missing name, a nameless
      // entry is left out here.
      if (entry.name.empty()) {
        continue;
      }
      entry.access = access_of(entry);
      if (entry.user && directory) {
        entry.user = owner_text(*entry.user, directory);
      } else {
        // There is no report whose owner text could stand in, so without a directory the owner is
        // left blank.
        entry.user.reset();
      }
      view.push_back(std::move(entry));
    }
  }
  sort_for_view(view);
  return view;
}

std::vector<Device> list_devices_for_keeper_state(const KeeperState& state,
                                                  std::span<const Device> devices,
                                                  const EndpointId& own, std::uint64_t now) {
  if (state.known) {
    return list_devices_for_view(*state.known, devices, own, now);
  }
  std::vector<Device> view(devices.begin(), devices.end());
  if (state.holds_anything()) {
    // Signed rules that this device could not verify yet: nobody is anything until it can.
    for (Device& device : view) {
      device.status = DeviceStatus::Pending;
      device.access.reset();
    }
  }
  return view;
}

std::vector<Device> list_devices_for_view_locked(const RulesKeeper& keeper,
                                                 std::span<const Device> devices,
                                                 const EndpointId& own) {
  // One state is held for the whole call, so every row of the list comes from the same rules.
  const std::shared_ptr<const KeeperState> state = keeper.state();
  return list_devices_for_keeper_state(*state, devices, own, base::unix_time_ms());
}

} // namespace quorvel::mesh
