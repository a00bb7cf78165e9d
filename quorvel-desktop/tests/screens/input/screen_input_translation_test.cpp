// This window's events as the machine gets them: positions, buttons, the wheel's rest, the
// modifiers as a Linux or a Mac machine reads them, keys sent or left to their text, copy and
// paste, and everything released when the window loses the focus.

#include "quorvel/desktop/screens/input/screen_input_translation.h"

#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using proto::Key;
using proto::ScreenInput;
using Mods = ScreenInput::Modifiers;
namespace ev = input_event;

// The picture is drawn at (100, 50) to (1100, 550).
const PictureRect PICTURE{100, 50, 1100, 550};

ScreenInput move(std::uint16_t x, std::uint16_t y) {
  return ScreenInput{ScreenInput::MouseMove{x, y}};
}
ScreenInput button(proto::MouseButton b, bool down) {
  return ScreenInput{ScreenInput::MouseButton{b, down}};
}
ScreenInput key(Key k, bool down) {
  return ScreenInput{ScreenInput::Key{std::move(k), down}};
}
Key ch(char32_t c) {
  return Key{Key::Char{c}};
}
ScreenInput text(std::string t) {
  return ScreenInput{ScreenInput::Text{std::move(t)}};
}
const KeyModifiers CTRL{false, true, false, true};
const KeyModifiers ALT{true, false, false, false};
const KeyModifiers SHIFT{false, false, true, false};
const KeyModifiers NONE{};

struct Step {
  InputEvent event;
  bool over_picture = true;
  bool keyboard = true;
};

struct TranslationCase {
  const char* name;
  bool mac;
  std::vector<Step> steps;
  std::vector<ScreenInput> sent;
};

ScreenInputs translate(ScreenInputState& state, const std::vector<Step>& steps, bool mac) {
  ScreenInputs out;
  for (const Step& step : steps) {
    const ScreenInputContext context{PICTURE, step.over_picture, step.keyboard, mac, NONE};
    (void)translate_input(state, step.event, context, out);
  }
  return out;
}

class ScreenInputTranslation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(ScreenInputTranslation, SendsWhatTheMachineShouldGet) {
  const TranslationCase& c = GetParam();
  ScreenInputState state;
  EXPECT_EQ(translate(state, c.steps, c.mac), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ScreenInputTranslation,
    ::testing::Values(
        TranslationCase{"MovesOverThePictureOnly",
                        false,
                        {{ev::PointerMove{1100, 300}},
                         {ev::PointerMove{90, 300}},
                         {ev::PointerMove{600, 300}, false}},
                        {move(65535, 32768), move(0, 32768)}},
        TranslationCase{"PressOutsideTheRectangleSendsNeitherPressNorRelease",
                        false,
                        {{ev::PointerMove{99, 300}},
                         {ev::PointerButton{0, true, NONE}},
                         {ev::PointerButton{0, false, NONE}}},
                        {move(0, 32768)}},
        TranslationCase{"ReleaseOutsideIsSentClamped",
                        false,
                        {{ev::PointerMove{100, 50}},
                         {ev::PointerButton{1, true, NONE}},
                         {ev::PointerMove{2000, -10}, false},
                         {ev::PointerButton{1, false, NONE}, false}},
                        {move(0, 0), move(0, 0), button(proto::MouseButton::Right, true),
                         move(65535, 0), move(65535, 0), button(proto::MouseButton::Right, false)}},
        TranslationCase{"ExtraButtonsAreBackAndForward",
                        false,
                        {{ev::PointerMove{600, 300}},
                         {ev::PointerButton{3, true, NONE}},
                         {ev::PointerButton{4, true, NONE}},
                         {ev::PointerButton{4, true, NONE}}},
                        {move(32768, 32768), move(32768, 32768),
                         button(proto::MouseButton::X1, true), move(32768, 32768),
                         button(proto::MouseButton::X2, true)}},
        TranslationCase{"ButtonPressesSendTheirModifiersFirst",
                        false,
                        {{ev::PointerMove{600, 300}, false}, {ev::PointerButton{0, true, SHIFT}}},
                        {ScreenInput{Mods{true, false, false, false}}, move(32768, 32768),
                         button(proto::MouseButton::Left, true)}},
        TranslationCase{"PlainLettersGoAsText",
                        false,
                        {{ev::Key{TerminalKey::A, NONE, true}},
                         {ev::Text{"a"}},
                         {ev::Key{TerminalKey::A, NONE, false}}},
                        {text("a")}},
        TranslationCase{
            "CtrlLetterGoesAsItsKey",
            false,
            {{ev::Key{TerminalKey::A, CTRL, true}}, {ev::Key{TerminalKey::A, CTRL, false}}},
            {ScreenInput{Mods{false, true, false, false}}, key(ch(U'a'), true),
             key(ch(U'a'), false)}},
        TranslationCase{"MacMachineGetsCtrlAsCommand",
                        true,
                        {{ev::Key{TerminalKey::C, CTRL, true}}, {ev::Paste{"here"}}},
                        {ScreenInput{Mods{false, false, false, true}}, key(ch(U'c'), true),
                         ScreenInput{Mods{false, false, false, true}}, key(ch(U'v'), true),
                         key(ch(U'v'), false), ScreenInput{Mods{}}}},
        TranslationCase{"PasteAfterCopyOnTheMachinePressesItsPaste",
                        false,
                        {{ev::Copy{}}, {ev::Paste{"here"}}},
                        {ScreenInput{ScreenInput::Copy{false}},
                         ScreenInput{Mods{false, true, false, false}}, key(ch(U'v'), true),
                         key(ch(U'v'), false), ScreenInput{Mods{}}}},
        TranslationCase{"TheMachinesOwnPasteLeavesNoModifierHeld",
                        false,
                        {{ev::Key{TerminalKey::C, CTRL, true}},
                         {ev::Paste{"here"}},
                         {ev::Key{TerminalKey::B, CTRL, true}}},
                        {ScreenInput{Mods{false, true, false, false}}, key(ch(U'c'), true),
                         ScreenInput{Mods{false, true, false, false}}, key(ch(U'v'), true),
                         key(ch(U'v'), false), ScreenInput{Mods{}},
                         ScreenInput{Mods{false, true, false, false}}, key(ch(U'b'), true)}},
        TranslationCase{
            "PasteSendsThisComputersClipboard",
            false,
            {{ev::Cut{}}, {ev::WindowFocus{false}}, {ev::Paste{"here"}}},
            {ScreenInput{ScreenInput::Copy{true}}, ScreenInput{ScreenInput::Paste{"here"}}}},
        TranslationCase{"NamedKeysAndFunctionKeysHaveTheirCodes",
                        false,
                        {{ev::Key{TerminalKey::ArrowLeft, NONE, true}},
                         {ev::Key{TerminalKey::F12, NONE, true}},
                         {ev::Key{TerminalKey::F12, NONE, true}},
                         {ev::Key{TerminalKey::F12, NONE, false}}},
                        {key(Key{Key::Left{}}, true), key(Key{Key::F{12}}, true),
                         key(Key{Key::F{12}}, true), key(Key{Key::F{12}}, false)}},
        TranslationCase{"SpaceAloneIsText",
                        false,
                        {{ev::Key{TerminalKey::Space, NONE, true}}, {ev::Text{" "}}},
                        {text(" ")}},
        TranslationCase{
            "AltLetterSwallowsItsText",
            false,
            {{ev::Key{TerminalKey::Minus, ALT, true}}, {ev::Text{"–"}}, {ev::Text{"x"}}},
            {ScreenInput{Mods{false, false, true, false}}, key(ch(U'-'), true), text("x")}},
        TranslationCase{"KeyboardNotTheViewsSendsNoKeys",
                        false,
                        {{ev::Key{TerminalKey::Enter, NONE, true}, true, false},
                         {ev::Text{"a"}, true, false},
                         {ev::Paste{"a"}, true, false}},
                        {}},
        TranslationCase{"FocusLostReleasesButtonsAndModifiers",
                        false,
                        {{ev::PointerMove{600, 300}},
                         {ev::PointerButton{0, true, SHIFT}},
                         {ev::Key{TerminalKey::Tab, SHIFT, true}},
                         {ev::WindowFocus{false}}},
                        {move(32768, 32768), ScreenInput{Mods{true, false, false, false}},
                         move(32768, 32768), button(proto::MouseButton::Left, true),
                         key(Key{Key::Tab{}}, true), key(Key{Key::Tab{}}, false),
                         button(proto::MouseButton::Left, false), ScreenInput{Mods{}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenInputTranslationWheel, KeepsTheRestBelowOneStep) {
  ScreenInputState state;
  ScreenInputs out;
  const ScreenInputContext over{PICTURE, true, true, false, NONE};
  (void)translate_input(state, ev::Wheel{0, 0.3F}, over, out);
  EXPECT_EQ(out, (ScreenInputs{ScreenInput{ScreenInput::Wheel{0, -36}}}));

  // 0.2 points of the toolkit are 0.005 lines: -0.6 steps each.
  out.clear();
  (void)translate_input(state, ev::Wheel{0, 0.005F}, over, out);
  (void)translate_input(state, ev::Wheel{0, 0.005F}, over, out);
  EXPECT_EQ(out, (ScreenInputs{ScreenInput{ScreenInput::Wheel{0, -1}}}));
  EXPECT_NEAR(state.wheel_rest_y, -0.2F, 1e-4F);

  // Not over the picture, or a runaway device beyond 50 lines.
  out.clear();
  (void)translate_input(state, ev::Wheel{0, 1}, {PICTURE, false, true, false, NONE}, out);
  (void)translate_input(state, ev::Wheel{1000, 0}, {PICTURE, true, true, false, CTRL}, out);
  EXPECT_EQ(out, (ScreenInputs{ScreenInput{Mods{false, true, false, false}},
                               ScreenInput{ScreenInput::Wheel{-6000, 0}}}));
}

TEST(ScreenInputTranslationPaste, AtMostTheAgentsLimitIsSent) {
  ScreenInputState state;
  ScreenInputs out;
  const ScreenInputContext context{PICTURE, true, true, false, NONE};
  EXPECT_EQ(translate_input(state, ev::Paste{std::string(MAX_PASTE_BYTES, 'p')}, context, out),
            TranslationNote::None);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(translate_input(state, ev::Paste{std::string(MAX_PASTE_BYTES + 1, 'p')}, context, out),
            TranslationNote::PasteTooLong);
  EXPECT_EQ(out.size(), 1U);
  EXPECT_EQ(PASTE_TOO_LONG_TEXT, "The clipboard text is too long to paste there");
}

TEST(ScreenInputTranslationModifiers, ReleasedOnceLiftedButNeverPressed) {
  ScreenInputState state;
  ScreenInputs out;
  (void)translate_input(state, ev::Key{TerminalKey::A, KeyModifiers{true, true, false, true}, true},
                        {PICTURE, true, true, false, NONE}, out);
  out.clear();
  // Alt lifted, Shift now down: only the lift is sent.
  release_modifiers(state, KeyModifiers{false, true, true, true}, false, out);
  release_modifiers(state, KeyModifiers{false, true, true, true}, false, out);
  EXPECT_EQ(out, (ScreenInputs{ScreenInput{Mods{false, true, false, false}}}));
}

TEST(ScreenInputTranslationPosition, RoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(picture_position(600, 100, 1100), 32768);
  EXPECT_EQ(picture_position(1100, 100, 1100), 65535);
  EXPECT_EQ(picture_position(90, 100, 1100), 0);
  EXPECT_EQ(picture_position(5000, 100, 1100), 65535);
  EXPECT_EQ(picture_position(std::numeric_limits<float>::quiet_NaN(), 100, 1100), 0);
  // An empty rectangle divides by one point.
  EXPECT_EQ(picture_position(100.5F, 100, 100), 32768);
  // The middle of the picture on the wire.
  EXPECT_EQ(*proto::encode(move(32768, 32768)),
            (std::vector<std::uint8_t>{0x02, 0x80, 0x80, 0x02, 0x80, 0x80, 0x02}));
}

} // namespace
} // namespace quorvel::desktop
