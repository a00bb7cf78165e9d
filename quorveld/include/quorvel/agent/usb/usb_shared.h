#pragma once
// The USB devices this machine shares: the file `usb-shared` of the state folder, one selector
// a line, which the owner edits with `quorveld usb share` and `unshare` and a running agent
// reads anew at every listing.

#include "quorvel/agent/usb/usb_selector.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view USB_SHARED_FILE = "usb-shared";
inline constexpr std::string_view USB_SHARED_HEADER =
    "# USB devices this machine shares: vendor:product IDs, or bus IDs. See quorveld usb.";
// "{}" is the selector's written form.
inline constexpr std::string_view USB_SHARED_ALREADY = "{} was shared already";
inline constexpr std::string_view USB_NOW_SHARED =
    "this machine shares {}; a running agent notices by itself";
inline constexpr std::string_view USB_PERMISSION_NOTE =
    "only devices that an admin gives the usb permission can take it over";
inline constexpr std::string_view USB_NOT_SHARED = "this machine does not share {}";
inline constexpr std::string_view USB_NO_LONGER_SHARED = "this machine no longer shares {}";

// The written form: IDs as four lower-case hexadecimal digits, ":" and four more; a bus ID as
// it is.
std::string usb_selector_text(const UsbSelector& selector);

// The entries of the file at `path` in file order, repeated ones kept; a missing or unreadable
// file is the empty list.
std::vector<UsbSelector> read_usb_shared_file(const std::filesystem::path& path);

// Writes the file anew: the header, then one entry a line. Fails with the system's error in
// context "writing <path>".
base::Result<void> write_usb_shared_file(const std::filesystem::path& path,
                                         const std::vector<UsbSelector>& entries);

// `usb share`: the lines to print. Fails only when the file cannot be written.
base::Result<std::vector<std::string>> share_usb_device(const std::filesystem::path& state_folder,
                                                        const UsbSelector& device);
// `usb unshare`: removes every equal entry. Fails with `USB_NOT_SHARED` when there is none.
base::Result<std::string> unshare_usb_device(const std::filesystem::path& state_folder,
                                             const UsbSelector& device);

} // namespace quorvel::agent
