#pragma once
// The first step of the instructions that go with an invitation: where to get the app, with a
// link to the download page of the newest release.

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view INSTALL_STEP = "1. Install Quorvel from";
inline constexpr std::string_view DOWNLOAD_PAGE_LINK = "the download page";
inline constexpr float INSTALL_STEP_LINK_GAP = 4.0f;

// Where the newest release is downloaded: the build's setting QUORVEL_DOWNLOAD_PAGE.
std::string_view download_page_address();

// INSTALL_STEP in MUTED and, 4 points after it on the same line, DOWNLOAD_PAGE_LINK in ACCENT
// with `address` as its hover text. True in the frame the link was followed (a click, Space or
// Enter); the dialog then opens `address` in the browser.
bool show_install_step_with_link(std::string_view address);

} // namespace quorvel::desktop::kit
