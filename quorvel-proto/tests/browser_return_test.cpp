/*
 * Pins the exact bytes of both alternatives of BrowserReturn, then checks that the code
 * alternative round-trips and that no cut of its encoding decodes.
 */
#include "quorvel/proto/browser_return.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

using namespace record_fixture;

TEST(BrowserReturn, WireFormIsTheVariantIndexThenItsTexts) {
  const BrowserReturn code{BrowserReturn::Code{"c", "st", "http://127.0.0.1:1/quorvel"}};
  // The third text is 26 bytes long, which gives its length byte 1a.
  expect_wire_form(code,
                   "00 01 63 02 7374 1a 687474703a2f2f3132372e302e302e313a312f71756f7276656c");
  expect_wire_form(BrowserReturn{BrowserReturn::Failed{"no"}}, "01 02 6e6f");
  expect_round_trip(code);
  expect_every_prefix_fails<BrowserReturn>(*encode(code));
}

} // namespace
} // namespace quorvel::proto
