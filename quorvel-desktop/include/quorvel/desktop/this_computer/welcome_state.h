#pragma once
// The welcome screen's state as the App starts it.

#include "quorvel/desktop/this_computer/here_cache.h"

#include <cstdint>
#include <string>

namespace quorvel::desktop {

// No field of the welcome screen has the keyboard focus.
inline constexpr std::uint8_t NO_WELCOME_FIELD = 255;

struct WelcomeState {
  std::string email;
  std::string code;
  std::string ticket;
  // Whether the sign-in by e-mail code is offered.
  bool email_sign_in = false;
  bool invite_chosen = false;
  // Whether the network services are already set up on this computer.
  bool set_up_here = false;
  std::uint8_t focus = NO_WELCOME_FIELD;
};

WelcomeState new_welcome_state(bool email_sign_in, const HerePlaces& places = here_places());

} // namespace quorvel::desktop
