/*
 * Feeds made-up frames of machine states to check_machine_status_changes and checks which notices
 * come out and when. The memory in Frames carries what is known from one frame to the next, so a
 * test reads as a timeline: the order and times of its calls matter, and a frame whose notices are
 * not compared still prepares the next. Times are passed in as offsets, so the ten-second waits
 * need no sleeping. The last two tests cover the ends of that path, picking the rows from a
 * session and wording a notice.
 */
#include "quorvel/desktop/notify/machine_notices.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fills every byte with n, so the same n means the same machine in each frame and a different n
// another machine.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(n);
  return crypto::EndpointId(bytes);
}

// A run of frames against one memory, the notices of each frame as "title | body" lines.
struct Frames {
  // Carried over between calls of `at`; a new Frames knows no machine yet.
  MachineStatusMemory memory;
  Clock::time_point start = Clock::now();

  std::vector<std::string> at(Clock::duration when, std::vector<MachineStatus> machines,
                              std::optional<Clock::duration>* look_again = nullptr) {
    MachineNotices due = check_machine_status_changes(memory, start + when, machines);
    if (look_again != nullptr) {
      *look_again = due.look_again;
    }
    std::vector<std::string> lines;
    for (const DesktopNotice& notice : due.notices) {
      lines.push_back(notice.title + " | " + notice.body);
    }
    return lines;
  }
};

// Name and id stay fixed in these three helpers, so between frames a machine can differ only in
// its online flag.
MachineStatus nas(bool online) {
  return {"nas", id_of(1), online};
}
MachineStatus web(bool online) {
  return {"web", id_of(2), online};
}
MachineStatus db(bool online) {
  return {"db", id_of(3), online};
}

using Lines = std::vector<std::string>;

TEST(MachineNotices, AChangeIsAnnouncedOnlyOnceItHeldTenSeconds) {
  Frames frames;
  std::optional<Clock::duration> look_again;
  EXPECT_EQ(frames.at(0s, {nas(true)}), Lines{});
  // The change is first seen at 1 s and falls due at 11 s, so look_again is 10 s here and 7 s in
  // the frame at 4 s. Once it is announced nothing is pending, and look_again is empty.
  EXPECT_EQ(frames.at(1s, {nas(false)}, &look_again), Lines{});
  EXPECT_EQ(look_again, Clock::duration(10s));
  EXPECT_EQ(frames.at(4s, {nas(false)}, &look_again), Lines{});
  EXPECT_EQ(look_again, Clock::duration(7s));
  EXPECT_EQ(frames.at(11s - 1ns, {nas(false)}), Lines{});
  EXPECT_EQ(frames.at(11s, {nas(false)}, &look_again), Lines{"nas went offline | "});
  EXPECT_EQ(look_again, std::nullopt);
  EXPECT_EQ(frames.at(30s, {nas(false)}), Lines{});

  // Back for 9 s only: nothing; the next return starts its own ten seconds.
  EXPECT_EQ(frames.at(31s, {nas(true)}), Lines{});
  // The machine is back in the state last announced, so the pending return is dropped. If the
  // count still ran from 31 s, the return at 50 s would be announced at once instead of at 60 s.
  EXPECT_EQ(frames.at(40s, {nas(false)}), Lines{});
  EXPECT_EQ(frames.at(50s, {nas(true)}), Lines{});
  EXPECT_EQ(frames.at(59s, {nas(true)}), Lines{});
  EXPECT_EQ(frames.at(60s, {nas(true)}), Lines{"nas is back online | "});
}

TEST(MachineNotices, MachinesThatChangeTogetherShareANotice) {
  Frames frames;
  frames.at(0s, {nas(true), web(true), db(true)});
  frames.at(1s, {nas(false), web(false), db(false)});
  // All three changed at 1 s and fall due in the same frame, which makes one notice: the count in
  // the title, the names in the body in the order of the rows.
  EXPECT_EQ(frames.at(11s, {nas(false), web(false), db(false)}),
            Lines{"3 machines went offline | nas, web and db"});
  // db stays offline and was already announced, so only two machines are counted.
  frames.at(20s, {nas(true), web(true), db(false)});
  EXPECT_EQ(frames.at(30s, {nas(true), web(true), db(false)}),
            Lines{"2 machines are back online | nas and web"});

  // One of each in the same frame: the offline notice first.
  frames.at(40s, {nas(false), web(true), db(true)});
  // The two directions get separate notices, and web, which did not change, is in neither. A lone
  // machine is named in the title, so the body stays empty. The extra parentheses keep the macro
  // from splitting the list at its comma.
  EXPECT_EQ(frames.at(50s, {nas(false), web(true), db(true)}),
            (Lines{"nas went offline | ", "db is back online | "}));
}

TEST(MachineNotices, FirstSightsForgottenMachinesAndABackwardClockAnnounceNothing) {
  Frames frames;
  EXPECT_EQ(frames.at(0s, {nas(false)}), Lines{});
  // The first state seen is the baseline and not a change, so being offline for 20 s from the
  // start is not news.
  EXPECT_EQ(frames.at(20s, {nas(false)}), Lines{});

  // A machine that left the network is forgotten; seen again, it is new.
  frames.at(21s, {nas(true), web(true)});
  frames.at(22s, {web(true)});
  // The memory is asked directly, because silence at 40 s alone would not prove it: a remembered
  // nas would merely be back in the offline state it began with.
  EXPECT_FALSE(frames.memory.contains(id_of(1)));
  EXPECT_EQ(frames.at(40s, {nas(false), web(true)}), Lines{});

  // A clock that reads earlier than the change counts as no time gone by.
  frames.at(50s, {nas(false), web(false)});
  std::optional<Clock::duration> look_again;
  // The change was seen at 50 s and this frame reads 45 s. The elapsed time is taken as 0 and not
  // as -5 s, so the wait is the full 10 s rather than 15 s.
  EXPECT_EQ(frames.at(45s, {nas(false), web(false)}, &look_again), Lines{});
  EXPECT_EQ(look_again, Clock::duration(10s));
}

TEST(MachineNotices, TheRowsAreTheOtherAgentsOfTheSnapshot) {
  const auto device = [](std::uint8_t n, std::string name, proto::DeviceKind kind, bool online) {
    proto::Device d;
    d.id = id_of(n);
    d.name = std::move(name);
    d.kind = kind;
    d.online = online;
    return d;
  };
  SessionState session;
  session.devices = SharedList<proto::Device>({device(1, "nas", proto::DeviceKind::Agent, true),
                                               device(2, "me", proto::DeviceKind::Agent, true),
                                               device(3, "ann", proto::DeviceKind::Client, true),
                                               device(4, "db", proto::DeviceKind::Agent, false)});
  // The second argument is the id to leave out: "me" goes because of it although it is an agent,
  // and "ann" goes because it is a client. The offline "db" stays, and the rows keep the order of
  // the snapshot.
  const std::vector<MachineStatus> rows = machine_statuses(session, id_of(2));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "nas");
  EXPECT_TRUE(rows[0].online);
  EXPECT_EQ(rows[1].name, "db");
  EXPECT_FALSE(rows[1].online);
}

TEST(MachineNotices, OneNameOrSeveral) {
  // Without names there is no sentence, so a group that turns out empty yields no notice.
  EXPECT_EQ(notice_sentence({}, WENT_OFFLINE), std::nullopt);
  const std::vector<std::string> one{"nas"};
  const auto single = notice_sentence(one, BACK_ONLINE);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->title, "nas is back online");
  EXPECT_EQ(single->body, "");
}

} // namespace
} // namespace quorvel::desktop
