#include "quorvel/desktop/help/release_notes.h"

namespace quorvel::desktop {

// Kept in the shape the comment inside describes, since the What's new window reads it by its
// line rules; a new release goes on top.
const std::string_view BUILT_IN_RELEASE_NOTES = R"notes(# What's new in Quorvel

Every change that lands on main is a new build, and the apps of your network offer it. The
newest build comes first here. The build number is the one the app shows under Settings ›
Version. How the dev and stable channels differ is explained at the end.

<!--
Shape of this file, which the app reads line by line:
  ## <version> · build <N>      (or "builds <first>–<last>" for a range)
  ### New, ### Improved, ### Fixed
  - one line per change; a line that starts with two spaces continues the one above
No dates in headings. Add each new release's changes at the top.
-->

## 0.5.0-beta · build 312

### New

- The Updates page lists every machine and app of the network with the version it runs, and
  asks the devices to update themselves from here.
- The update channel of the network is chosen on the Updates page: every build of main, or only
  the builds that were promoted after testing.
- What's new opens from the Updates page and from the version line of Settings.

### Improved

- A machine's details show the private DNS name and the private addresses, each copied with one
  click.
- On a computer whose private network uses a range of its own, the private IPv4 address of a
  machine is shown in that range.
- The details of a connection say when another VPN carries it or forces it through a relay.
- Devices that are downloading or installing an update are left out of "Update all".

## 0.5.0-beta · build 310

### New

- The Network page gathers this computer, the map, joining, relays, names and who decides.
- Machines that take no connections say so in their details.

### Fixed

- A device that did not answer the version question no longer shows an empty row.

## 0.5 Beta · builds 188–309

### New

- Machines and apps join with a ticket that an admin makes, or with a join key.
- Admins admit or refuse devices that wait to join.
- Access rules in plain sentences, with a preview of who loses what before a rule goes.
- Rules for ports and for networks behind machines.
- Terminals on machines, several per window, split side by side.
- A machine's screen in the app, with the keyboard and the mouse.
- A file browser for machines, with uploads, downloads and an editor for small files.
- Forwarded ports that start with the app.
- Serial devices of machines, used from this computer.
- Private DNS names for every machine, and names of your own.
- HTTPS for machines, with certificates that the network's own authority signs.
- Exits: a machine that carries this computer's internet traffic.
- Relays that the network keeps for itself.
- The Activity page with who connected to what, and when.
- Signed rules: the network's rules can be signed by the people who decide, with a recovery
  code kept on paper.

### Improved

- Connections try direct ways first and fall back to a relay.
- Terminals keep their scroll-back while a machine reconnects.
- The rail shows how many devices wait and how many ports are open.
- Settings are saved as soon as they change.
- Toasts say what went wrong in one sentence.

### Fixed

- The window keeps its size and place after a restart.
- Long machine names no longer push the buttons out of their rows.
- Closing a dialog with Escape no longer closes the dialog under it.

## 0.1 Alpha · builds 1–187

### New

- A private network of your own machines, run from your own control server.
- The app on this computer joins the network with an invitation.
- The agent on a machine joins with a join key.
- A list of machines with whether each one is online.
- Commands on a machine from the command line, with `qv exec`.
- A shell on a machine from the command line, with `qv shell`.
- Files of a machine from the command line, with `qv ls` and `qv cp`.
- People and their devices, with admins who invite them.
- Access rules that allow shells, commands and files by person and tag.
- Updates of the control server, the agents and the apps from the server itself.

# How releases reach people

The control server of a network is the only place its devices take updates from. Every build
is signed with the release key, and devices install only builds that carry that signature.
The dev channel offers every build of main; the stable channel offers the builds that were
promoted after testing. A device never goes back to an older build: a network that switches to
stable waits until stable passes the build its devices run.
)notes";

} // namespace quorvel::desktop
