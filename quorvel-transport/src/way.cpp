/*
 * Narrows a connection's sending from all candidate ways to one: with no selection packets go to
 * every candidate, and the first authenticated packet from a known candidate settles the choice
 * for good.
 */
#include "way.h"

#include <algorithm>
#include <cassert>

namespace quorvel::transport::detail {

WaySelector WaySelector::dialling(std::vector<Way> candidates) {
  assert(!candidates.empty() && "a dialling connection needs a way");
  WaySelector selector;
  selector.candidates_ = std::move(candidates);
  return selector;
}

WaySelector WaySelector::answering(Way first) {
  WaySelector selector;
  selector.candidates_ = {first};
  selector.selected_ = first;
  return selector;
}

std::span<const Way> WaySelector::send_ways() const {
  if (selected_) {
    // The span points into this selector, so it must not outlive it.
    return {&*selected_, 1};
  }
  return candidates_;
}

void WaySelector::on_authenticated(const Way& way) {
  if (selected_) {
    return;
  }
  if (std::find(candidates_.begin(), candidates_.end(), way) != candidates_.end()) {
    selected_ = way;
  }
}

} // namespace quorvel::transport::detail
