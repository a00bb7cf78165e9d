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
  const auto port = [](bool on, std::optional<std::string> error, std::optional<S> status,
                       std::optional<std::string> host = std::nullopt) {
    return OpenPortView{on,  std::move(error), std::move(status), "build-server", std::move(host),
                        5432};
  };
  const Case cases[] = {
      {"failed while on",
       port(true, "port 5432 on this computer is used by another program", {}),
       {"port 5432 on this computer is used by another program", kit::RED}},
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
      {"notice",
       port(true, {}, S{S::Notice{"the machine is offline"}}),
       {"the machine is offline", kit::AMBER}},
      {"failure",
       port(true, {}, S{S::Failure{"the rules do not allow this port"}}),
       {"the rules do not allow this port", kit::RED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusLine got = open_port_status_line(c.port);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(kit::to_string(got.colour), kit::to_string(c.want.colour));
  }
}

} // namespace
} // namespace quorvel::desktop::ports
