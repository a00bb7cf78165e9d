/*
 * Checks the two steps that turn the state of a port forward into what the page shows, each with a
 * table of named cases. One step maps the mesh's forward state to a ForwarderStatus; the other
 * maps a port's view, which may hold such a status, to a line of text and its colour. Neither test
 * feeds its result into the other, so a change to one step shows up in its own table.
 */
#include "quorvel/desktop/ports/forwarder_status.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::ports {
namespace {

TEST(OpenPortStatus, SaysWhatThePortDoesInItsColour) {
  using S = ForwarderStatus;
  struct Case {
    const char* name;
    OpenPortView port;
    StatusLine want;
  };
  // The machine name and port 5432 are fixed here, which is where "build-server" and the port in
  // the expected texts come from. A case only varies the switch, the error, the status and the
  // host.
  const auto port = [](bool on, std::optional<std::string> error, std::optional<S> status,
                       std::optional<std::string> host = std::nullopt) {
    return OpenPortView{on,  std::move(error), std::move(status), "build-server", std::move(host),
                        5432};
  };
  // Without a status the switch decides: on reads as opening, off as closed. An error or warning
  // gains a capital and a full stop, but a text that already ends in "!" gets no second mark. When
  // nothing answers, the connection count is not shown.
  const Case cases[] = {
      {"failed while on",
       port(true, "port 5432 on this computer is used by another program", {}),
       {"Port 5432 on this computer is used by another program.", kit::RED}},
      {"starting", port(true, {}, {}), {"Opening…", kit::AMBER}},
      {"switched off", port(false, {}, {}), {"Closed", kit::MUTED}},
      {"connecting", port(true, {}, S{S::Connecting{}}), {"Connecting…", kit::AMBER}},
      {"open", port(true, {}, S{S::Open{0, false}}), {"Open", kit::GREEN}},
      {"one connection", port(true, {}, S{S::Open{1, false}}), {"Open · 1 connection", kit::GREEN}},
      {"two connections",
       port(true, {}, S{S::Open{2, false}}),
       {"Open · 2 connections", kit::GREEN}},
      {"nothing answers",
       port(true, {}, S{S::Open{1, true}}),
       {"Nothing on build-server answers on port 5432", kit::AMBER}},
      {"nothing answers behind",
       port(true, {}, S{S::Open{0, true}}, "db.internal"),
       {"Nothing on db.internal via build-server answers on port 5432", kit::AMBER}},
      {"warning",
       port(true, {}, S{S::Warning{"the machine is offline"}}),
       {"The machine is offline.", kit::AMBER}},
      {"failure, already a sentence",
       port(true, {}, S{S::Failed{"The rules do not allow this port!"}}),
       {"The rules do not allow this port!", kit::RED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusLine got = open_port_status_line(c.port);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(kit::to_string(got.colour), kit::to_string(c.want.colour));
  }
}

TEST(OpenPortStatus, TheForwardsStateReadsAsThePagesStatus) {
  using M = mesh::ForwardStatus;
  using S = ForwarderStatus;
  struct Case {
    const char* name;
    mesh::ForwardState state;
    S want;
  };
  // The count and the refused flag survive only for a connected forward. Broken with 1 connection
  // and the flag set still becomes a plain Warning that carries just the reason.
  const Case cases[] = {
      {"connecting, connections waiting", {M{M::Connecting{}}, 3, false}, S{S::Connecting{}}},
      {"connected with its connections", {M{M::Connected{}}, 2, false}, S{S::Open{2, false}}},
      {"connected, the machine's port refused", {M{M::Connected{}}, 0, true}, S{S::Open{0, true}}},
      {"broken: it tries again",
       {M{M::Broken{"the machine is offline"}}, 1, true},
       S{S::Warning{"the machine is offline"}}},
      {"forbidden",
       {M{M::Forbidden{"no rule lets you use port 22"}}, 0, false},
       S{S::Failed{"no rule lets you use port 22"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwarder_status(c.state), c.want);
  }
}

} // namespace
} // namespace quorvel::desktop::ports
