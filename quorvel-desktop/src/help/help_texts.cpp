/*
 * Holds the words of the in-app help and draws them. Each topic is one row of a constant table: a
 * title, an intro, numbered steps and bulleted notes. A topic is passed around as a plain int that
 * indexes this table, so the list of topics and the page of one topic agree as long as the order
 * of the rows does. The list changes the caller's int on a click, and the page then draws whatever
 * row that int names.
 */
#include "quorvel/desktop/help/help_texts.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quorvel::desktop {

namespace {

// The place in a STEPS array becomes the number on the screen: the first entry is drawn as “1.”,
// the second as “2.”. Keep the entries in the order in which somebody carries them out; one put in
// the middle renumbers those after it.
constexpr std::string_view MACHINES_STEPS[] = {
    "Add a machine and run the command that appears there. It is online a moment later.",
    "The three dots show its addresses, its tags and the networks behind it.",
    "When something does not work there, Show logs under the three dots shows what Quorvel's "
    "programs wrote on it: the machine's, and the app's of everyone who uses it. `qv logs` shows "
    "the same.",
};
// Entries of a NOTES array get a bullet instead of a number, so their order carries no meaning
// beyond what is read first.
constexpr std::string_view MACHINES_NOTES[] = {
    "Machines need no open port and no public address.",
    "You only see machines that a rule under Access gives you something on.",
    "Reading the logs needs the read permission there, and the machine records who read them.",
};
constexpr std::string_view TERMINALS_STEPS[] = {
    "Open one from Machines.",
    "Split the view to see several at once.",
};
constexpr std::string_view TERMINALS_NOTES[] = {
    "A shell goes on for a while when your connection breaks, and you come back to the same place.",
};
// A single step is still drawn as “1.”, because numbering depends on the section and not on how
// many entries it has. The quoted words name a permission under Access, so this line has to change
// when that name does.
constexpr std::string_view SCREENS_STEPS[] = {
    "Choose a machine. It must have a desktop, and a rule must allow “Use the screen”.",
};
constexpr std::string_view SCREENS_NOTES[] = {
    "Activity shows who looked at a screen and when, but not what was on it.",
};
constexpr std::string_view FILES_STEPS[] = {
    "Choose a machine and browse.",
    "Drop files on the window to upload them.",
};
constexpr std::string_view FILES_NOTES[] = {
    "A transfer goes on where it stopped when the connection breaks, and is checked at the end.",
};
constexpr std::string_view PORTS_STEPS[] = {
    "An admin allows the port under Access.",
    "Open the port here, and point your program at localhost and that number.",
};
// Literals with no comma between them join into one entry. The first note here is three literals
// but one bullet, which makes two bullets in all. A comma lost between entries would merge them
// without an error, and the space at the end of a literal keeps the words apart.
constexpr std::string_view PORTS_NOTES[] = {
    "A host in the network behind a machine works too: enter its name, such as db.corp.internal, "
    "as the host. The machine looks it up each time, and a rule for that address must allow the "
    "port.",
    "Choose the private network instead if you want to use many services, or use them by name.",
};
// The quoted permission under Access must read as it does there, like the one in the steps for
// screens.
constexpr std::string_view DEVICES_STEPS[] = {
    "An admin allows “Use serial devices” under Access.",
    "Choose the machine, find its ports, and attach one.",
    "Point your program at the pseudo-terminal, the address or the COM port shown.",
};
constexpr std::string_view DEVICES_NOTES[] = {
    "On Windows, programs that accept a Wi-Fi adapter use the address. A COM port needs a virtual "
    "COM port pair driver.",
    "Adapters that keep the timing themselves work over a distance; cables driven bit by bit do "
    "not.",
};
constexpr std::string_view PEOPLE_STEPS[] = {
    "Invite somebody by email address.",
    "Remove a person or a single device when it should have no access.",
};
constexpr std::string_view PEOPLE_NOTES[] = {
    "Admins can change everything in the network. Members can only use what rules allow.",
};
constexpr std::string_view ACCESS_STEPS[] = {
    "Choose who the rule is for, which machines, and what it allows.",
    "Use tags, such as “prod”, so that one rule counts for many machines.",
};
// The last note and the first one for ports use the same example name but speak of different
// moments. The machine looks a name up each time a port is used, while a rule gets the addresses
// that the name has when it is saved. Keep the two wordings apart when either changes.
constexpr std::string_view ACCESS_NOTES[] = {
    "Ports have rules of their own, because they let other programs through.",
    "A change works at once, also for connections that are open.",
    "“Effective access” at the bottom shows what all rules add up to.",
    "Behind a machine, a name such as db.corp.internal becomes rules for the addresses it has when "
    "you save.",
};
// DOMAIN and DEVICE are drawn as they stand, since nothing here puts the network's real domain in
// their place. The steps for the private network write DOMAIN in the same way, so keep the
// spelling equal in both.
constexpr std::string_view NAMES_STEPS[] = {
    "Every device is DEVICE.DOMAIN; the domain is at the top, with a button to copy it. Admins can "
    "rename it.",
    "Add a name, for example wiki.DOMAIN, and choose the machine, address or host behind a machine "
    "it stands for.",
    "Choose whether the network’s servers replace each computer’s own, or only answer the "
    "network’s names and listed domains.",
};
constexpr std::string_view NAMES_NOTES[] = {
    "It counts on computers while their private network is on.",
    "Every machine has a name of its own already. You need nothing here for that.",
    "After a rename, the old domain keeps working for 30 days.",
    "Machines without the app find the network’s names too, while their agent runs.",
};
constexpr std::string_view ACTIVITY_STEPS[] = {
    "Filter by person, machine or time.",
    "“Verify log” checks that no record was changed or removed.",
};
constexpr std::string_view ACTIVITY_NOTES[] = {
    "What people type in a terminal or see on a screen is not recorded.",
};
constexpr std::string_view UPDATES_STEPS[] = {
    "Press Update next to one, or Update all.",
    "Each one installs the new version itself, and comes back.",
};
constexpr std::string_view UPDATES_NOTES[] = {
    "They install only a version that Quorvel signed.",
    "Machines are gone for about a minute, and open terminals on them end.",
    "Where somebody works in the app, the app asks them first.",
};
// The path “This computer, Remote access” also appears in the steps for exits, and the steps for
// remote access lead to the same tab. If a tab moves or gets another name, all three need the
// change.
constexpr std::string_view NETWORK_STEPS[] = {
    "Let your other devices reach this computer under This computer, Remote access.",
    "Make a key under Joining for machines or devices that join without an invite.",
    "Put in a relay of your own under Relays to keep all traffic on it.",
};
constexpr std::string_view NETWORK_NOTES[] = {
    "Settings has this device’s name and how the app behaves.",
    "A key that you revoke stops working; devices that joined with it stay.",
    "Relays only ever see encrypted packets.",
};
constexpr std::string_view CONSOLE_STEPS[] = {
    "Open it here. The link works once, only for you.",
};
constexpr std::string_view CONSOLE_NOTES[] = {
    "Every time it is opened is in the activity.",
    "End it here when you are done.",
};
constexpr std::string_view WHO_DECIDES_STEPS[] = {
    "Remove devices of admins that do not belong there, under People.",
    "Turn on signed rules here, and write down the recovery code that appears.",
    "Keep the code away from your computers, for example on paper.",
};
// The last note has its counterpart in the steps for networks behind machines, which begin with
// turning on signed rules. The steps for exits begin the same way, so a change to that requirement
// touches all three texts.
constexpr std::string_view WHO_DECIDES_NOTES[] = {
    "For you nothing changes: the app signs by itself.",
    "New devices that sign in wait until an admin says yes.",
    "It cannot be turned off again.",
    "The code is for when all admins’ devices are lost. Without it, nobody can change the network "
    "any more then.",
    "Networks behind machines need it.",
};
// The order matters here: signed rules come first, then the network is added to the machine, then
// a rule allows it, and only then is the private network of use on the other computer.
constexpr std::string_view NETWORKS_BEHIND_STEPS[] = {
    "Turn on signed rules under Network, Who decides.",
    "Under Machines, open the three dots of a machine that is in that network, and add the "
    "network, such as 192.168.1.0/24.",
    "Add a rule under Access that says who may use which addresses and ports there.",
    "Turn on the private network on the computer that you want to use it from.",
};
constexpr std::string_view NETWORKS_BEHIND_NOTES[] = {
    "Then https://192.168.1.20 works from anywhere, as if you were there.",
    "The number after the slash says how large it is: /24 is 192.168.1.0 to 192.168.1.255, and /32 "
    "is one address.",
    "A computer that is in a network with the same addresses itself uses its own.",
    "Ping does not work there.",
};
// Offering the exit on the machine and approving it under Machines are separate steps, and the
// rule under Access comes on top of both. Leaving one out of the text would leave the reader with
// an exit that cannot be chosen or used.
constexpr std::string_view EXITS_STEPS[] = {
    "Turn on signed rules under Network, Who decides.",
    "On the machine, turn on “Let my devices use this computer’s internet” under Network, This "
    "computer, Remote access. Or run “quorveld exit offer” there.",
    "Approve it under Machines, and add a rule under Access that says who may use it.",
    "On the device, choose it under Network, This computer, Private network, or in the menu of the "
    "Quorvel icon.",
};
constexpr std::string_view EXITS_NOTES[] = {
    "Names are looked up through it too, and IPv6 goes through it or is stopped.",
    "If it goes away, internet traffic stops instead of leaving without it, until you choose "
    "“Directly”.",
    "Your machines and, if you like, your local network are still reached directly.",
    "Ping does not work through it.",
};
constexpr std::string_view PRIVATE_NETWORK_STEPS[] = {
    "Turn it on. Your system asks for an administrator once.",
    "Allow the ports under Access.",
    "Open for example http://build-server.DOMAIN in your browser.",
};
constexpr std::string_view PRIVATE_NETWORK_NOTES[] = {
    "It starts with the computer, before anybody signs in.",
    "Everything else goes to the internet as before. This does not hide where you are.",
};
constexpr std::string_view SSH_STEPS[] = {
    "Allow port 22 of the machine under Access.",
    "Turn it on, and use the names that appear here.",
};
constexpr std::string_view SSH_NOTES[] = {
    "You do not need it for the terminals and files of this app, which do not use SSH.",
    "The machine’s own SSH server still asks for a key or a password.",
    "Turning it off leaves your SSH settings as they were.",
};
constexpr std::string_view REMOTE_ACCESS_STEPS[] = {
    "Turn it on under Network, This computer. It appears under Machines on your other devices.",
};
constexpr std::string_view REMOTE_ACCESS_NOTES[] = {
    "Only people that a rule allows something can use it.",
    "On Windows and Linux servers it starts with the computer, before anybody signs in.",
};
// There is no array of steps to go with this one, because the topic only explains. Its row in
// TEXTS passes {} for the steps, and the page then leaves that heading out.
constexpr std::string_view SAFETY_NOTES[] = {
    "Devices connect directly when they can. Otherwise a relay passes the packets on. It cannot "
    "read or change them.",
    "A relay and the network’s server see which devices talk to each other, when and how much.",
    "Somebody who gets hold of a relay can slow you down or cut you off, but not listen.",
};

// Row n belongs to the topic whose value is n, in the order of HELP_TOPIC_NAMES; Machines is 0 and
// Safety is 19. A new topic needs its row at the same position as its name. The fields of a row
// are the title, the intro, the steps and the notes, and the last two refer to the arrays above,
// which live as long as the program.
constexpr HelpText TEXTS[] = {
    {"Machines",
     "The computers of your network that you can use from here. From each one you can open a "
     "terminal, its screen, its files and its ports.",
     MACHINES_STEPS, MACHINES_NOTES},
    {"Terminals",
     "Command lines on your machines, as if you sat in front of them. Several can be open next to "
     "each other.",
     TERMINALS_STEPS, TERMINALS_NOTES},
    {"Screens", "The desktop of a machine, with its mouse, keyboard and clipboard.", SCREENS_STEPS,
     SCREENS_NOTES},
    {"Files",
     "The files of a machine. You can download, upload, rename and delete, also whole folders.",
     FILES_STEPS, FILES_NOTES},
    {"Ports",
     "Brings one service of a machine to this computer, for example a database or a web page. Your "
     "programs then find it on localhost.",
     PORTS_STEPS, PORTS_NOTES},
    {"Devices",
     "Brings a serial device of a machine to this computer, such as a diagnostic scanner plugged "
     "into a PC at a workshop. Your program then opens it as if it were plugged in here.",
     DEVICES_STEPS, DEVICES_NOTES},
    {"People", "Who belongs to your network, with which devices, and what each of them can reach.",
     PEOPLE_STEPS, PEOPLE_NOTES},
    {"Access",
     "The rules that say who may do what on which machine. Whatever no rule allows is refused.",
     ACCESS_STEPS, ACCESS_NOTES},
    {"Names",
     "Under Network. How the computers of your network find names: own names for services, servers "
     "for a company’s domains, and lists of names that nobody should reach.",
     NAMES_STEPS, NAMES_NOTES},
    {"Activity",
     "Who did what, where and when: commands, files, screens, ports and every change to the "
     "network.",
     ACTIVITY_STEPS, ACTIVITY_NOTES},
    {"Updates", "Which version of Quorvel every machine and app has, and updating them from here.",
     UPDATES_STEPS, UPDATES_NOTES},
    {"Network",
     "How this computer takes part in your network, and for admins the network’s own settings. "
     "Everybody has the tab This computer: whether the network may reach this computer, the "
     "private network, SSH, and leaving the network. Admins also have Joining (how devices come "
     "in, how long their access lasts, keys for joining, and company sign-in), Relays, Names (DNS) "
     "and Who decides (signed rules).",
     NETWORK_STEPS, NETWORK_NOTES},
    {"Console",
     "Your network on its website, for looking at it in a browser. Everything that changes the "
     "network is done here in the app.",
     CONSOLE_STEPS, CONSOLE_NOTES},
    {"Who decides",
     "Signed rules. Without them, the network’s server says who may do what, and the machines "
     "believe it. With them, the admins’ devices sign every change, and each machine checks the "
     "signature itself. Somebody who breaks into the server can then not give themselves access.",
     WHO_DECIDES_STEPS, WHO_DECIDES_NOTES},
    {"Networks behind machines",
     "Also called subnets. A machine makes the network it is in reachable for your other devices, "
     "so that you can use a printer, a camera, a router or a server where Quorvel cannot run.",
     NETWORKS_BEHIND_STEPS, NETWORKS_BEHIND_NOTES},
    {"Exits",
     "A machine that your other devices send all their internet traffic through, as if they were "
     "where it is: on a café’s network, or to reach a service that only answers at home or at the "
     "office.",
     EXITS_STEPS, EXITS_NOTES},
    {"Private network",
     "Gives every machine an address and a name that all programs on this computer can use: "
     "browsers, databases, anything. Only your devices reach them.",
     PRIVATE_NETWORK_STEPS, PRIVATE_NETWORK_NOTES},
    {"SSH",
     "Lets programs that only know SSH reach your machines, such as ssh, scp, git, Ansible and "
     "some editors.",
     SSH_STEPS, SSH_NOTES},
    {"Remote access",
     "Makes this computer one of the machines, so that your other devices can open its terminals, "
     "files and screen.",
     REMOTE_ACCESS_STEPS, REMOTE_ACCESS_NOTES},
    {"Safety",
     "Everything between two devices is encrypted on the one and decrypted on the other. Each "
     "device has a key of its own that never leaves it.",
     {},
     SAFETY_NOTES},
};

// A name without a row, or a row without a name, stops the build here. This compares the counts,
// so keeping the order equal remains up to whoever edits either list.
static_assert(std::size(TEXTS) == HELP_TOPIC_NAMES.size());

// A wrap position of 0 wraps at the right edge of the window or column, so the intro follows its
// width. TextUnformatted takes the text by its two ends: it needs no closing null, and a percent
// sign is drawn as one. Each push needs its pop, or the colour and the wrapping would carry over
// to what is drawn next.
void text_in(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// The position counts from 0 and the marker from 1, so position 0 gives “1.” and position 2 gives
// “3.”. Without numbering the position has no effect.
void show_help_item(std::size_t position, bool numbered, std::string_view text) {
  const std::string marker = numbered ? fmt::format("{}.", position + 1) : "\u2022";
  kit::add_list_item(marker, kit::ACCENT, text);
}

void show_help_section(std::string_view heading, std::span<const std::string_view> items,
                       bool numbered) {
  // Leaves before the gap and the heading are drawn, so an empty section takes no room at all.
  if (items.empty()) {
    return;
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushFont(kit::kit_context().fonts().find(kit::BODY_SEMIBOLD_FONT).font);
  ImGui::TextUnformatted(heading.data(), heading.data() + heading.size());
  // Popped before the entries, so that only the heading is semibold.
  ImGui::PopFont();
  for (std::size_t i = 0; i < items.size(); ++i) {
    show_help_item(i, numbered, items[i]);
  }
}

} // namespace

// Any int is accepted, and one outside the table goes to its nearest end: with 20 rows, -1 gives
// row 0 and 25 gives row 19. The result refers into the constant table, so callers may keep it.
const HelpText& help_text(int topic) {
  return TEXTS[std::clamp<int>(topic, 0, static_cast<int>(std::size(TEXTS)) - 1)];
}

// The title in the table stays “Who decides”, while the list and the page show “Signed rules”. The
// match is by text, so giving that row another title ends the replacement unless this line changes
// too.
std::string_view shown_help_title(const HelpText& text) {
  return text.title == "Who decides" ? "Signed rules" : text.title;
}

// Changes the caller's int only on a click and otherwise leaves it alone. Rows above the clicked
// one were already drawn with the old choice, so the highlight is right from the next frame on. An
// int outside the table highlights no row, although help_text would still find a page for it.
void show_help_topic_list(int& chosen) {
  for (int topic = 0; topic < static_cast<int>(std::size(TEXTS)); ++topic) {
    // The row number goes into the ImGui id, so rows stay distinct even if two titles were the
    // same.
    ImGui::PushID(topic);
    // Selectable needs text that ends in a null, which a string_view does not promise, hence the
    // copy.
    const std::string title(shown_help_title(TEXTS[topic]));
    if (ImGui::Selectable(title.c_str(), topic == chosen)) {
      chosen = topic;
    }
    ImGui::PopID();
  }
}

// Draws the title, the intro and up to two sections, from the top down. The index goes through
// help_text, so one out of range shows the first or last topic instead of failing. The heading
// uses the shown title and therefore matches the entry in the list.
void show_help_topic(int topic) {
  const HelpText& text = help_text(topic);
  const std::string_view title = shown_help_title(text);
  ImGui::PushFont(kit::kit_context().fonts().find(kit::HEADING_FONT).font);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  text_in(text.intro, kit::TEXT);
  show_help_section(HOW_TO_USE_IT, text.how_to, true);
  show_help_section(GOOD_TO_KNOW, text.good_to_know, false);
}

} // namespace quorvel::desktop
