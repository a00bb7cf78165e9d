/*
 * Checks the Devices page and the functions behind it: the line that describes a link's state, the
 * reading of a local address, the choice of machines, and the page itself from finding ports to
 * detaching them. The functions are tested with tables of cases. For the page, DevicesPageUi draws
 * it in a window without a screen and replaces the two calls that would reach a machine, listing
 * its ports and opening a link. Work started by a click runs when the test polls the io_context,
 * and the page shows its outcome in the frames drawn after that. The fake links share their state
 * with the test, which publishes changes and sees whether a link was stopped.
 */
#include "quorvel/desktop/devices/devices_page.h"
#include "quorvel/desktop/devices/serial_device_row.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using devices::DeviceWay;
using devices::link_state_look;
using devices::LinkStateLook;
using mesh::LinkStatus;

// The amount is the sum of both directions, shown with one decimal from 1000 B upwards.
TEST(DevicesPageTexts, TheAmountIsBothCountersInPowersOf1000) {
  struct Case {
    std::uint64_t sent;
    std::uint64_t received;
    std::string text;
  };
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The unit is chosen before rounding: 999,999 B is below a million, so it stays in KB and
  // 999.999 is shown as 1000.0. 400 + 600 is exactly 1000 and already gives 1.0 KB. TB is used
  // even for the largest count, about 18.4 million of them.
  const Case cases[] = {
      {0, 0, "Open · 0 B"},
      {999, 0, "Open · 999 B"},
      {400, 600, "Open · 1.0 KB"},
      {1000, 234, "Open · 1.2 KB"},
      {0, 999'999, "Open · 1000.0 KB"},
      {1'000'000, 0, "Open · 1.0 MB"},
      // The sum saturates instead of wrapping round to a few bytes.
      {most, 5, "Open · 18446744.1 TB"},
  };
  for (const Case& c : cases) {
    const LinkStateLook look =
        link_state_look(LinkStatus{LinkStatus::Linked{}}, c.sent, c.received);
    // The sum is not kept anywhere in the case, so both parts are printed on a failure.
    EXPECT_EQ(look.text, c.text) << c.sent << " + " << c.received;
    EXPECT_EQ(look.dot, kit::GREEN);
    EXPECT_EQ(look.colour, kit::MUTED);
  }
}

// The reasons in Waiting and Declined come in small letters and leave as sentences with a capital
// and a full stop. Amber marks states that may still change by themselves, red a refusal.
TEST(DevicesPageTexts, EachStateHasItsLineAndColours) {
  struct Case {
    LinkStatus status;
    LinkStateLook look;
  };
  const Case cases[] = {
      {{LinkStatus::Connecting{}}, {"Connecting…", kit::AMBER, kit::AMBER}},
      {{LinkStatus::Linked{}}, {"Open · 12 B", kit::GREEN, kit::MUTED}},
      {{LinkStatus::Waiting{"the machine does not answer"}},
       {"The machine does not answer.", kit::AMBER, kit::AMBER}},
      {{LinkStatus::Declined{"this device may not use the machine's serial devices"}},
       {"This device may not use the machine's serial devices.", kit::RED, kit::RED}},
  };
  for (const Case& c : cases) {
    // 5 + 7 give the 12 B of the linked case; the other states do not show the counters.
    EXPECT_EQ(link_state_look(c.status, 5, 7), c.look) << c.look.text;
  }
}

TEST(DevicesPageWhere, WhereIsReadTrimmedAndOnlyLoopbackAddressesAreTaken) {
  struct Case {
    DeviceWay way;
    std::string where;
    // The address or path taken, or the refusal.
    std::string taken;
    // Tells which way to read taken: as the accepted text or as the error's message.
    bool ok;
  };
  const Case cases[] = {
      {DeviceWay::NetworkAddress, "", "127.0.0.1:35000", true},
      {DeviceWay::NetworkAddress, " \t", "127.0.0.1:35000", true},
      {DeviceWay::NetworkAddress, "  [::1]:35000 ", "[::1]:35000", true},
      {DeviceWay::NetworkAddress, "127.0.0.1:0", "127.0.0.1:0", true},
      {DeviceWay::NetworkAddress, "127.8.9.10:4001", "127.8.9.10:4001", true},
      {DeviceWay::NetworkAddress, " localhost:35000 ",
       "localhost:35000 is not an address such as 127.0.0.1:35000", false},
      {DeviceWay::NetworkAddress, "127.0.0.1",
       "127.0.0.1 is not an address such as 127.0.0.1:35000", false},
      {DeviceWay::NetworkAddress, "127.0.0.1:65536",
       "127.0.0.1:65536 is not an address such as 127.0.0.1:35000", false},
      // An address other computers reach would lend them the device without asking.
      {DeviceWay::NetworkAddress, "192.168.1.20:35000",
       "192.168.1.20:35000 is not a loopback address: other computers could use the device "
       "without asking",
       false},
      {DeviceWay::NetworkAddress, "0.0.0.0:35000",
       "0.0.0.0:35000 is not a loopback address: other computers could use the device without "
       "asking",
       false},
      {DeviceWay::NetworkAddress, "[::]:35000",
       "[::]:35000 is not a loopback address: other computers could use the device without asking",
       false},
      {DeviceWay::SerialPortPair, "  /dev/pts/4 ", "/dev/pts/4", true},
      {DeviceWay::SerialPortPair, "   ", "Enter the serial port that Quorvel opens", false},
  };
  for (const Case& c : cases) {
    base::Result<mesh::LocalSideChoice> local = parse_local_side(c.way, c.where);
    // Stops the test on a mismatch, as the lines below read either the error or the value.
    ASSERT_EQ(local.has_value(), c.ok) << c.where;
    if (!local) {
      EXPECT_EQ(local.error().message(), c.taken);
      EXPECT_EQ(local.error().kind(), base::ErrorKind::InvalidInput);
      continue;
    }
    const std::string taken =
        std::visit(base::Overloaded{
                       [](const mesh::LocalSerialPortSide& port) { return port.path; },
                       [](const mesh::LocalTcpSide& tcp) { return tcp.address.to_string(); },
                   },
                   *local);
    EXPECT_EQ(taken, c.taken) << c.where;
  }
}

// A machine that passes the page's filter unless a test changes it: status and kind keep their
// defaults, and the id is newly generated so that two machines do not share one.
proto::Device lending_machine(std::string name, std::string access = "device") {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.online = true;
  device.access = std::move(access);
  return device;
}

// Being expired and offline does not keep a machine off the list, but being pending, a client,
// without a valid id or without device access does.
TEST(DevicesPageMachines, OnlyApprovedAgentsThatLendTheirDevicesAreOfferedInTheSessionsOrder) {
  SessionState session;
  proto::Device pending = lending_machine("pending");
  pending.status = proto::DeviceStatus::Pending;
  proto::Device expired = lending_machine("expired");
  expired.status = proto::DeviceStatus::Expired;
  expired.online = false;
  proto::Device client = lending_machine("laptop");
  client.kind = proto::DeviceKind::Client;
  proto::Device bad_id = lending_machine("bad id");
  // The default id stands for one that is not valid, and the machine is left out although it lends
  // its devices.
  bad_id.id = crypto::EndpointId{};
  // Access is a list with commas, with or without a space after them: "shell, device" and
  // "exec,device,usb" both contain device, "shell" does not.
  std::vector<proto::Device> devices{lending_machine("workshop", "shell, device"),
                                     pending,
                                     lending_machine("shell only", "shell"),
                                     expired,
                                     client,
                                     bad_id,
                                     lending_machine("garage", "exec,device,usb")};
  session.devices = SharedList<proto::Device>(devices);
  std::vector<std::string> names;
  for (const MachineChoice& machine : machines_with_device_access(session)) {
    names.push_back(machine.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"workshop", "expired", "garage"}));
}

// A link that connects nowhere: its status and stop are the test's.
struct FakeLink {
  // Publishing here changes what the attached row shows and makes its repaint task run.
  std::shared_ptr<mesh::LinkStatusWatch> watch;
  // Shared with the link, so bytes that the test writes appear in the row at the next frame.
  std::shared_ptr<mesh::LinkCounters> counters;
  // Set by the link's cancellation signal, which is how a test sees that a row was detached.
  std::shared_ptr<bool> stopped;
};

// The arguments of one call to open_link, kept as the page passed them.
struct OpenCall {
  crypto::EndpointId machine;
  std::string port;
  proto::SerialSettings settings;
  mesh::LocalSideChoice local;
};

// The page drawn whole, 1000 points wide, over fake links on an io_context the test runs.
struct DevicesPageUi {
  static constexpr float WIDTH = 1000;
  static constexpr float HEIGHT = 900;
  // Declared first and so destroyed last, as the state, the page and the links hold its executor.
  asio::io_context io;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  // Shared with the repaint callback, which gets its own copy of the pointer.
  std::shared_ptr<int> repaints = std::make_shared<int>(0);
  AppState state{.runtime = io.get_executor(),
                 .repaint = [repaints = repaints] { ++*repaints; },
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown;
  std::vector<Host> saved;
  DevicesPage page;
  // Answers by the machine's id text. A machine without an entry makes at() throw, so a test must
  // add one before it asks for ports.
  std::map<std::string, base::Result<std::vector<proto::SerialPortInfo>>> listings;
  std::vector<OpenCall> opened;
  std::vector<FakeLink> links;
  // When set, the next attempts to attach fail with this error.
  std::optional<base::Error> open_failure;
  // The page gets the whole window without scrolling, so texts and buttons stay where a test can
  // find and click them.
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page, context);
    ImGui::EndChild();
  };

  // The listing is a parameter taken by value, so the coroutine keeps its own copy until it is
  // resumed. It does not run until the test polls the io_context, which leaves room to look at the
  // page while it waits.
  static asio::awaitable<base::Result<std::vector<proto::SerialPortInfo>>>
  answer(base::Result<std::vector<proto::SerialPortInfo>> listing) {
    co_return listing;
  }

  // The attached ports go first and their repaint tasks run to their ends: a coroutine left
  // suspended when the io_context goes would never free its frame.
  ~DevicesPageUi() {
    page.attached.clear();
    // An io_context that ran out of work counts as stopped, and poll() would return without
    // running the remaining tasks.
    io.restart();
    io.poll();
  }

  DevicesPageUi() {
    ui.use_app_style();
    page.links.list_ports = [this](crypto::EndpointId machine) {
      return answer(listings.at(machine.to_string()));
    };
    page.links.open_link = [this](crypto::EndpointId machine, std::string port,
                                  proto::SerialSettings settings,
                                  mesh::LocalSideChoice local) -> base::Result<mesh::SerialLink> {
      // Checked first, so a failed attempt adds neither a call nor a link.
      if (open_failure) {
        return *open_failure;
      }
      std::string where =
          std::visit(base::Overloaded{
                         [](const mesh::LocalSerialPortSide& side) { return side.path; },
                         [](const mesh::LocalTcpSide& tcp) {
                           base::SocketAddress bound = tcp.address;
                           // Plays the part of the system, which picks a free port when 0 is asked
                           // for. The port that was picked goes into the link's name, while opened
                           // keeps the 0 that the page sent.
                           if (bound.port == 0) {
                             bound.port = 40123;
                           }
                           return bound.to_string();
                         },
                     },
                     local);
      opened.push_back({machine, port, settings, local});
      FakeLink fake{std::make_shared<mesh::LinkStatusWatch>(io.get_executor()),
                    std::make_shared<mesh::LinkCounters>(), std::make_shared<bool>(false)};
      auto stop = std::make_shared<asio::cancellation_signal>();
      // The handler holds the shared flag itself, so it still works when the fake links have moved
      // in their vector.
      stop->slot().assign([stopped = fake.stopped](asio::cancellation_type) { *stopped = true; });
      // The test keeps copies of the same pointers that the link below receives.
      links.push_back(fake);
      return mesh::SerialLink(std::move(where), fake.watch, fake.counters, io.get_executor(),
                              std::move(stop), std::make_shared<bool>(false));
    };
  }

  // A machine that lends its devices, in the session; its id text.
  std::string add_machine(std::string name) {
    // The session's list is replaced as a whole by a longer copy. The returned id is what the page
    // uses for its chosen machine and what listings is keyed by.
    std::vector<proto::Device> devices(state.session.devices.begin(), state.session.devices.end());
    devices.push_back(lending_machine(std::move(name)));
    state.session.devices = SharedList<proto::Device>(devices);
    return devices.back().id.to_string();
  }
  void frames(int count = 2) {
    for (int i = 0; i < count; ++i) {
      ui.frame(draw);
    }
  }
  // The mouse comes to rest beside the middle for one frame first, so Dear ImGui knows what it
  // hovers before the button goes down.
  void click(const testing::DrawnText& at) {
    const ImVec2 middle((at.min.x + at.max.x) / 2, (at.min.y + at.max.y) / 2);
    ui.move_mouse(ImVec2(middle.x - 2, middle.y));
    ui.frame(draw);
    ui.click(middle, draw);
  }
  // Clicks a text where the page, drawn again, has it now.
  void click(const std::string& text, std::size_t index = 0) {
    // Positions from an earlier frame may be out of date, as rows and messages move what is below
    // them.
    frames(1);
    const std::vector<testing::DrawnText> found = ui.find_texts(text);
    // A failed ASSERT ends this helper only, so the test goes on without the click.
    ASSERT_GT(found.size(), index) << text;
    click(found[index]);
  }
  // Lists the chosen machine's ports and lets the listing end.
  void find_ports() {
    // The click starts the listing, poll() runs it to its end, restart() makes the io_context
    // usable again, and the last frames let the page take the outcome.
    frames();
    click("Find ports");
    io.poll();
    io.restart();
    frames();
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  // Uses the port's name as the machine sent it, not the escaped form on the screen.
  std::vector<std::string> attached_ports() const {
    std::vector<std::string> ports;
    for (const AttachedPort& port : page.attached) {
      ports.push_back(port.port + " of " + port.machine_name);
    }
    return ports;
  }
};

// The page shows the two numbers as four hexadecimal digits each, 0403:6001, before the names.
proto::SerialPortInfo usb_port(std::string name) {
  return {std::move(name), {proto::UsbSerialPort{0x0403, 0x6001, "FTDI", "FT232R", std::nullopt}}};
}

// With no machine to choose, the form's fields and buttons are left out altogether.
TEST(DevicesPage, WithoutALendingMachineTheFormIsOneLineThatFitsTheDevicesRole) {
  struct Case {
    std::optional<proto::MemberRole> role;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "No machine lets you use its devices yet. Ask an admin to allow it."},
      {proto::MemberRole::Member,
       "No machine lets you use its devices yet. Ask an admin to allow it."},
      {proto::MemberRole::Admin,
       "No machine lets you use its devices yet. Allow “Use serial devices” on the Access page."},
  };
  for (const Case& c : cases) {
    DevicesPageUi ui;
    // Without a role the session does not know this device yet, and the page gives the same advice
    // as to a member.
    if (c.role) {
      proto::Device self = lending_machine("here");
      self.role = *c.role;
      ui.state.session.this_device = self;
    }
    ui.frames();
    EXPECT_TRUE(ui.ui.find_text("Devices"));
    EXPECT_TRUE(ui.ui.find_text(c.line)) << c.line;
    EXPECT_FALSE(ui.ui.find_text("Find ports"));
    EXPECT_FALSE(ui.ui.find_text("Speed and frame"));
  }
}

// The page holds one running listing and one outcome, with listed_for naming the machine that the
// outcome is shown for.
TEST(DevicesPage, FindPortsLooksWhileItRunsAndItsOutcomeBelongsToTheMachineChosenWhenTaken) {
  DevicesPageUi ui;
  const std::string workshop = ui.add_machine("workshop");
  const std::string garage = ui.add_machine("garage");
  ui.listings.emplace(workshop, std::vector<proto::SerialPortInfo>{usb_port("/dev/ttyUSB0")});
  ui.listings.emplace(garage, std::vector<proto::SerialPortInfo>{});
  ui.frames();
  // No machine chosen: nothing to ask.
  ui.click("Find ports");
  EXPECT_FALSE(ui.page.listing);

  ui.page.machine = workshop;
  ui.frames();
  ui.click("Find ports");
  // The listing cannot finish yet, since nothing has polled the io_context.
  ASSERT_TRUE(ui.page.listing);
  ui.frames();
  EXPECT_TRUE(ui.ui.find_text("Looking…"));
  // The button shows this text while it looks, and pressing it does not bring "Find ports" back.
  ui.click("Looking…");
  EXPECT_FALSE(ui.ui.find_text("Find ports"));

  // The person turns to the garage before the workshop's answer is taken.
  ui.page.machine = garage;
  ui.io.poll();
  ui.io.restart();
  ui.frames();
  EXPECT_FALSE(ui.page.listing);
  EXPECT_TRUE(ui.ui.find_text("Find ports"));
  // The machine is noted when the outcome is taken, not when the listing was started.
  EXPECT_EQ(ui.page.listed_for, garage);
  EXPECT_TRUE(ui.ui.find_text("/dev/ttyUSB0"));
  const auto kind = ui.ui.find_text("USB 0403:6001 FTDI FT232R");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->colour, kit::MUTED);

  // The workshop's own listing, and the garage's again without asking.
  ui.page.machine = workshop;
  ui.frames();
  // listed_for is still the garage, so the outcome is hidden while the workshop is chosen.
  EXPECT_FALSE(ui.ui.find_text("/dev/ttyUSB0"));
  ui.find_ports();
  EXPECT_TRUE(ui.ui.find_text("/dev/ttyUSB0"));
  ui.page.machine = garage;
  ui.find_ports();
  EXPECT_TRUE(ui.ui.find_text("This machine has no serial ports."));
  ui.page.machine = workshop;
  ui.frames();
  EXPECT_FALSE(ui.ui.find_text("This machine has no serial ports."));
  ui.page.machine = garage;
  // No new listing ran since the garage's own, and turning away had only hidden it. A listing of
  // another machine would have replaced it.
  ui.frames();
  EXPECT_TRUE(ui.ui.find_text("This machine has no serial ports."));
}

TEST(DevicesPage, AFailedListingIsASentenceInRed) {
  DevicesPageUi ui;
  const std::string workshop = ui.add_machine("workshop");
  // The error is stored in place of a list, so the same coroutine returns it as a failed result.
  ui.listings.emplace(workshop,
                      base::Error("this device may not use the machine", base::ErrorKind::Other));
  ui.page.machine = workshop;
  ui.find_ports();
  const auto shown = ui.ui.find_text("This device may not use the machine.");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->colour, kit::RED);
}

// Attaches three ports in turn and checks each time what was sent to the machine and what was
// shown to the user, which differ for the odd name and for port 0.
TEST(DevicesPage, AttachOpensTheLinkWithThePagesTextsAndIsDisabledForThatPortOfThatMachineOnly) {
  DevicesPageUi ui;
  const std::string workshop = ui.add_machine("workshop");
  const std::string garage = ui.add_machine("garage");
  // A machine's name of a port may hold anything; it is shown escaped and used as sent.
  const std::string odd_name = "/dev/ttyS0\x1b[2J\xe2\x80\xae";
  ui.listings.emplace(
      workshop, std::vector<proto::SerialPortInfo>{usb_port("/dev/ttyUSB0"),
                                                   {odd_name, {proto::SerialPortKind::Builtin{}}}});
  ui.listings.emplace(garage, std::vector<proto::SerialPortInfo>{usb_port("/dev/ttyUSB0")});
  ui.page.machine = workshop;
  // The spaces around the text are dropped. It reads as 38400 baud, 8 data bits, no parity, 1 stop
  // bit and hardware flow control.
  ui.page.settings = " 38400 8N1 rtscts ";
  ui.find_ports();
  // The escape character and U+202E, which would reverse the text after it, appear as visible
  // codes.
  ASSERT_TRUE(ui.ui.find_text("/dev/ttyS0\\u{1b}[2J\\u{202e}"));
  EXPECT_TRUE(ui.ui.find_text("built in"));

  ui.click("Attach", 0);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(ui.opened[0].machine.to_string(), workshop);
  EXPECT_EQ(ui.opened[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(ui.opened[0].settings, (proto::SerialSettings{38400, 8, proto::Parity::None, 1,
                                                          proto::FlowControl::Hardware}));
  ASSERT_TRUE(std::holds_alternative<mesh::LocalTcpSide>(ui.opened[0].local));
  // The field for the address was left empty, so the default is used.
  EXPECT_EQ(std::get<mesh::LocalTcpSide>(ui.opened[0].local).address.to_string(),
            "127.0.0.1:35000");
  EXPECT_EQ(ui.toasts(),
            (std::vector<std::string>{"/dev/ttyUSB0 of workshop is at 127.0.0.1:35000"}));
  ui.frames();
  EXPECT_TRUE(ui.ui.find_text("/dev/ttyUSB0 of workshop · 38400 8N1 rtscts"));
  EXPECT_TRUE(ui.ui.find_text("Connecting…"));

  // Pressed again, that port's "Attach" does nothing; the other port's attaches, raw name and
  // all, through the pair's end typed with spaces around it.
  ui.click("Attach", 0);
  // A port counts as attached by its name and its machine together, and this pair has a row
  // already.
  EXPECT_EQ(ui.opened.size(), 1u);
  ui.page.way = DeviceWay::SerialPortPair;
  ui.page.where = "  /dev/pts/7  ";
  // An empty text means the default settings, which the row shows as 9600 8N1.
  ui.page.settings = "";
  ui.click("Attach", 1);
  ASSERT_EQ(ui.opened.size(), 2u);
  // The raw bytes go to the machine; the escaped form would name a port that it does not have.
  EXPECT_EQ(ui.opened[1].port, odd_name);
  EXPECT_EQ(ui.opened[1].settings, proto::SerialSettings{});
  EXPECT_EQ(std::get<mesh::LocalSerialPortSide>(ui.opened[1].local).path, "/dev/pts/7");
  ui.frames();
  EXPECT_TRUE(ui.ui.find_text("/dev/ttyS0\\u{1b}[2J\\u{202e} of workshop · 9600 8N1"));

  // The same port name on another machine is another port.
  ui.page.machine = garage;
  ui.page.way = DeviceWay::NetworkAddress;
  ui.page.where = "127.0.0.1:0";
  ui.find_ports();
  ui.click("Attach", 0);
  ASSERT_EQ(ui.opened.size(), 3u);
  EXPECT_EQ(ui.opened[2].machine.to_string(), garage);
  // The toast names the port that was bound, 40123, and not the 0 that was typed.
  EXPECT_EQ(ui.toasts().back(), "/dev/ttyUSB0 of garage is at 127.0.0.1:40123");
  EXPECT_EQ(ui.attached_ports(),
            (std::vector<std::string>{"/dev/ttyUSB0 of workshop", odd_name + " of workshop",
                                      "/dev/ttyUSB0 of garage"}));
}

// The settings are read first, then the local side, then the link is opened, and the first failure
// ends the attempt with one red toast.
TEST(DevicesPage, TheFirstRefusalOfTheTypedTextsIsTheOneToastAndNothingIsAttached) {
  struct Case {
    std::string settings;
    DeviceWay way;
    std::string where;
    std::optional<base::Error> open_failure;
    std::string toast;
  };
  // The first two cases also have a bad address or path, yet the toast speaks of the settings.
  // Errors in the settings are made into sentences; those about the local side and from opening
  // are shown as they came. An empty toast means that the expected text is worked out below.
  const Case cases[] = {
      {"fast 8N1", DeviceWay::NetworkAddress, "localhost:1", std::nullopt,
       "Fast is not a speed, such as 38400."},
      {"9600 9N1", DeviceWay::SerialPortPair, "", std::nullopt,
       // The parser's own check of the data bits, made a sentence.
       ""},
      {" 9600 ", DeviceWay::NetworkAddress, " localhost:35000 ", std::nullopt,
       "localhost:35000 is not an address such as 127.0.0.1:35000"},
      {"", DeviceWay::NetworkAddress, "10.0.0.2:35000", std::nullopt,
       "10.0.0.2:35000 is not a loopback address: other computers could use the device without "
       "asking"},
      {"", DeviceWay::SerialPortPair, " ", std::nullopt,
       "Enter the serial port that Quorvel opens"},
      {"", DeviceWay::SerialPortPair, "/dev/pts/9",
       base::Error("no such file", base::ErrorKind::NotFound).context("opening /dev/pts/9"),
       "opening /dev/pts/9: no such file"},
  };
  for (const Case& c : cases) {
    // A new page for each case, so a toast or row left from the last one cannot be counted.
    DevicesPageUi ui;
    const std::string workshop = ui.add_machine("workshop");
    ui.listings.emplace(workshop, std::vector<proto::SerialPortInfo>{usb_port("/dev/ttyUSB0")});
    ui.page.machine = workshop;
    ui.find_ports();
    ui.page.settings = c.settings;
    ui.page.way = c.way;
    ui.page.where = c.where;
    ui.open_failure = c.open_failure;
    ui.click("Attach");
    EXPECT_TRUE(ui.page.attached.empty()) << c.toast;
    ASSERT_EQ(ui.toasts().size(), 1u) << c.toast;
    if (c.toast.empty()) {
      const base::Result<proto::SerialSettings> parsed = devices::parse_line_settings(c.settings);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(ui.toasts()[0], kit::make_sentence(parsed.error().chain_text()));
      // Shows that making a sentence changes this text; if it did not, the check above would pass
      // without it.
      EXPECT_NE(ui.toasts()[0], parsed.error().chain_text());
    } else {
      EXPECT_EQ(ui.toasts()[0], c.toast);
    }
    EXPECT_EQ(ui.state.toasts.shown()[0].colour, kit::RED);
  }
}

// Three rows get three different states, and the middle one is then detached to see that its
// neighbours keep their links and their order.
TEST(DevicesPage, RowsShowTheirLinksStateAndStayUntilDetachWhichKeepsTheOthersInOrder) {
  DevicesPageUi ui;
  const std::string workshop = ui.add_machine("workshop");
  ui.listings.emplace(workshop, std::vector<proto::SerialPortInfo>{usb_port("/dev/ttyUSB0"),
                                                                   usb_port("/dev/ttyUSB1"),
                                                                   usb_port("/dev/ttyUSB2")});
  ui.page.machine = workshop;
  ui.find_ports();
  for (int i = 0; i < 3; ++i) {
    // Every row gets an address of its own, 35000 to 35002, by which the test can tell the links
    // apart afterwards.
    ui.page.where = "127.0.0.1:" + std::to_string(35000 + i);
    // The button of an attached port stays on the page, so index i still means port i after the
    // earlier ones are attached.
    ui.click("Attach", static_cast<std::size_t>(i));
  }
  ASSERT_EQ(ui.page.attached.size(), 3u);
  // Each change of a link's status asks for a frame.
  const int before = *ui.repaints;
  ui.links[0].watch->publish({LinkStatus::Linked{}});
  // 600 + 634 are 1234 bytes, shown as 1.2 KB.
  ui.links[0].counters->bytes_sent = 600;
  ui.links[0].counters->bytes_received = 634;
  ui.links[1].watch->publish({LinkStatus::Declined{"the port is in use on the machine"}});
  ui.links[2].watch->publish({LinkStatus::Waiting{"the machine does not answer"}});
  // The repaint tasks wait on the io_context and ask for their frames when it runs.
  ui.io.poll();
  ui.io.restart();
  // At least one request for each of the three changes; the clicks and the page may add more.
  EXPECT_GE(*ui.repaints, before + 3);
  ui.frames();
  const auto open = ui.ui.find_text("Open · 1.2 KB");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->colour, kit::MUTED);
  const auto fault = ui.ui.find_text("The port is in use on the machine.");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->colour, kit::RED);
  const auto waiting = ui.ui.find_text("The machine does not answer.");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->colour, kit::AMBER);
  EXPECT_TRUE(ui.ui.find_text("127.0.0.1:35001"));
  // The declined row stays through many frames.
  ui.frames(10);
  EXPECT_EQ(ui.page.attached.size(), 3u);

  ui.click("Detach", 1);
  // Lets the detached row's repaint task finish, so that the silence checked below is not just a
  // task that has not run yet.
  ui.io.poll();
  ui.io.restart();
  EXPECT_EQ(ui.attached_ports(),
            (std::vector<std::string>{"/dev/ttyUSB0 of workshop", "/dev/ttyUSB2 of workshop"}));
  EXPECT_FALSE(*ui.links[0].stopped);
  EXPECT_TRUE(*ui.links[1].stopped);
  EXPECT_FALSE(*ui.links[2].stopped);
  // The last row moved up to index 1 together with its own link, not with that of the row that was
  // removed.
  EXPECT_EQ(ui.page.attached[1].link.local_name(), "127.0.0.1:35002");
  // The detached link's repaint task is gone: its changes ask for no frame.
  const int after = *ui.repaints;
  // The test still holds this watch, so it can publish to it after the row is gone.
  ui.links[1].watch->publish({LinkStatus::Connecting{}});
  ui.io.poll();
  ui.io.restart();
  EXPECT_EQ(*ui.repaints, after);
  ui.frames();
  EXPECT_FALSE(ui.ui.find_text("The port is in use on the machine."));
  // "Attach" of the detached port works again.
  ui.click("Attach", 1);

  // Two rows were left and the middle port makes three again. The typed address is still 35002,
  // which another row has, but the fake links bind nothing and so do not clash.
  EXPECT_EQ(ui.page.attached.size(), 3u);
}

} // namespace
} // namespace quorvel::desktop
