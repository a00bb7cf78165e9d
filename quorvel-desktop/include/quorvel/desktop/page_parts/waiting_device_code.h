#pragma once
// The line on the card of a device that waits to join: the check code the device must show, so
// that the admin compares it with the code on that device before letting it in. Made again
// from the id in every frame. Window thread only.

#include "quorvel/crypto/endpoint_id.h"

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view IT_MUST_SHOW_THIS_CODE = "It must show this code:";
// Between the caption and the code, and between the items of the row it is drawn in.
inline constexpr float WAITING_CODE_GAP = 6.0f;

// The caption in MUTED, then the device's check code in monospace and ACCENT, WAITING_CODE_GAP
// after it on the same line, or at the start of the next one where the rest of the line is
// too narrow for the code.
void draw_waiting_device_code_line(const crypto::EndpointId& id);

} // namespace quorvel::desktop
