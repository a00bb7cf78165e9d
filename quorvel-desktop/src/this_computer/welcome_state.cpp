#include "quorvel/desktop/this_computer/welcome_state.h"

namespace quorvel::desktop {

WelcomeState new_welcome_state(bool email_sign_in, const HerePlaces& places) {
  WelcomeState state;
  state.email_sign_in = email_sign_in;
  state.set_up_here = set_up_here(places);
  return state;
}

} // namespace quorvel::desktop
