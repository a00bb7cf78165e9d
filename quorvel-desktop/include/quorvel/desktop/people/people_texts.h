#pragma once
// What the People page works out before it draws: which devices are people's and which are
// machines, who matches the search, which devices belong to nobody, the machines each person
// can use, and the page's sentences (the count line, an invite's lifetime and instructions,
// the titles of its dialogs). Nothing here draws or keeps anything.

#include "quorvel/desktop/admin_actions/people_fetch.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PEOPLE_TITLE = "People";
inline constexpr std::string_view WHO_CAN_USE_THIS_NETWORK = "Who can use this network";
inline constexpr std::string_view THE_LIST_OF_PEOPLE = "the list of people";
// The people and their computers: "{} with {}".
inline constexpr std::string_view PEOPLE_WITH_DEVICES = "{} with {}";
// The network's name, the download page, the invite, its lifetime.
inline constexpr std::string_view INVITE_MESSAGE =
    "You are invited to {} on Quorvel.\n\n1. Install Quorvel: {}\n2. Open it, paste this invite "
    "and choose Join network:\n\n{}\n\nThe invite works once, within {}. Do not share it.\n";
// The product's word, where the app holds no network name.
inline constexpr std::string_view PRODUCT_NAME = "Quorvel";
inline constexpr std::string_view SEND_THIS_INVITE = "Send this invite";
inline constexpr std::string_view INVITE_A_PERSON = "Invite a person";
inline constexpr std::string_view INVITE_ANOTHER_DEVICE_OF = "Invite another device of {}";

inline constexpr std::string_view ENTER_AN_EMAIL = "Enter an email address";
inline constexpr std::string_view NOT_A_COMPLETE_EMAIL = "This is not a complete email address";
inline constexpr std::string_view PERSON_ALREADY_HERE =
    "This person is already here. To add a device, use the menu next to their name.";

inline constexpr std::string_view NOBODY_MATCHES = "Nobody matches \u201c{}\u201d.";
inline constexpr std::string_view ONLY_ONE_HERE =
    "{} is the only one here. People you invite get the shells, files and screens your access "
    "rules give them.";
inline constexpr std::string_view DEVICES_OF_NOBODY = "Devices that belong to nobody";
inline constexpr std::string_view DEVICES_OF_NOBODY_NOTE =
    "They joined with a key that was not made for a person. Remove the ones you do not "
    "recognise.";
// From this many people on, the cards start closed.
inline constexpr std::size_t PEOPLE_WITH_CARDS_CLOSED = 4;

// "1 person"/"{} people" with "1 device"/"{} devices"; with no person the page's subtitle.
std::string people_count_line(std::size_t people, std::size_t computers);

// Whole days from 86400 s on ("1 day" up to 172799 s), else whole hours ("1 hour" from 3600 to
// 7199 s; less than an hour is "0 hours").
std::string invite_lifetime_text(std::uint64_t seconds);

// The instructions sent with an invite (INVITE_MESSAGE filled in).
std::string invite_message(const std::optional<std::string>& network_name,
                           std::string_view download_page, std::string_view code,
                           std::uint64_t validity_secs);

// The network's client devices (people's), and its machines that can be used: not waiting for
// approval and with a valid key as id. Both in the list's order, pointing into `devices`.
std::vector<const proto::Device*> client_devices_of(std::span<const proto::Device> devices);
std::vector<const proto::Device*> usable_machines_of(std::span<const proto::Device> devices);

// The computers of the listed people: their client devices grouped as one computer each.
std::size_t people_computer_count(std::span<const proto::User> people,
                                  std::span<const proto::Device* const> clients);

// The search text trimmed and in Unicode's full lower case.
std::string people_search_key(std::string_view search);

struct PersonMatch {
  const proto::User* person = nullptr;
  // The client devices owned by the person's e-mail exactly, in the list's order.
  std::vector<const proto::Device*> devices;
};

// The people, in their order, whose lower-cased name, e-mail or a device's name contains `key`
// (everybody for an empty key). E-mails and device names are compared as they are.
std::vector<PersonMatch> match_people(std::span<const proto::User> people,
                                      std::span<const proto::Device* const> clients,
                                      std::string_view key);

// The client devices of no listed person (no owner, or an owner who is not listed) whose name
// contains `key`, in the list's order.
std::vector<const proto::Device*> devices_of_nobody(std::span<const proto::User> people,
                                                    std::span<const proto::Device* const> clients,
                                                    std::string_view key);

// Whether a person's card is open: the default (fewer than 4 people, or a search) unless the
// e-mail is among the cards turned the other way.
bool cards_open_by_default(std::size_t people, std::string_view key);
bool person_card_open(bool open_by_default, const std::set<std::string>& turned,
                      std::string_view email);

// For each person with a device, the machines (of `machines`, in their order) on which one of
// the person's client devices has a permission or a port.
using AccessByPerson = std::map<std::string, std::vector<const proto::Device*>, std::less<>>;
AccessByPerson summarize_access_by_person(const PeopleAccess& access,
                                          std::span<const proto::User> people,
                                          std::span<const proto::Device* const> clients,
                                          std::span<const proto::Device* const> machines);

// The note of a person's card: "Can use all {} machines" when the person can use every one
// of several, else "Can use " and the machines' names joined with "and"; empty for none.
std::string access_note_text(std::span<const proto::Device* const> usable, std::size_t machines);

// Why the invite form cannot be sent, for a new person (none for one more device): no e-mail,
// an incomplete one, or the address of a listed person.
std::optional<std::string_view> invite_form_problem(std::string_view typed_email,
                                                    bool for_existing_person,
                                                    std::span<const proto::User> people);

// "Send it to {} privately: whoever uses it first joins {} as them. It works once, within {}."
std::string invite_sent_line(std::string_view person, const std::optional<std::string>& network,
                             std::uint64_t validity_secs);

} // namespace quorvel::desktop
