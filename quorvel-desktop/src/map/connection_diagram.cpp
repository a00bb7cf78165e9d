/*
 * Draws the network map as three columns, devices, control plane with relays, and machines, joined
 * by curves with moving dots. draw_connection_diagram fills one Frame per call: build_geometry
 * places the cards, then the painting functions look up their rectangles by id or relay address,
 * and the cards go last so that they lie over the lines. What falls outside the visible band is
 * not painted, though its rectangle still exists for lines that reach into view. A click is only
 * noted in the Frame and changes the caller's selection after painting, so one frame shows one
 * selection throughout.
 */
#include "quorvel/desktop/map/connection_diagram.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/proto/port_ranges.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float CARD_ROUNDING = 8;

// The vertical span, grown by the cull margin, inside which anything is painted.
struct Band {
  float top = 0;
  float bottom = 0;
  // The two heights may come in either order, as a line can run up or down, and touching an edge
  // counts. With a band of 0 to 100, a line from 150 to 90 meets it and one from 150 to 101 does
  // not.
  bool meets(float y0, float y1) const {
    return std::max(y0, y1) >= top && std::min(y0, y1) <= bottom;
  }
};

struct Curve {
  ImVec2 p0, p1, p2, p3;
  Curve reversed() const { return {p3, p2, p1, p0}; }
};

ImVec2 bezier(const Curve& c, float t) {
  const float u = 1 - t;
  const float a = u * u * u;
  const float b = 3 * u * u * t;
  const float d = 3 * u * t * t;
  const float e = t * t * t;
  return {a * c.p0.x + b * c.p1.x + d * c.p2.x + e * c.p3.x,
          a * c.p0.y + b * c.p1.y + d * c.p2.y + e * c.p3.y};
}

// Both control points share the x halfway between the ends, so the curve leaves and arrives
// horizontally, and its point at t 0.5 is the exact middle of the two ends.
Curve elbow(ImVec2 from, ImVec2 to) {
  const float xm = (from.x + to.x) / 2;
  return {from, {xm, from.y}, {xm, to.y}, to};
}

// Both ends sit on right edges, so the arc swings out to the right of the column. For cards with
// equal right edges it reaches three quarters of bulge: 82 gives 61.5 at t 0.5, which stays inside
// the 96 that diagram_columns reserves for an admin.
Curve machine_arc(const ImRect& a, const ImRect& b, float bulge) {
  const ImVec2 from{a.Max.x, a.GetCenter().y};
  const ImVec2 to{b.Max.x, b.GetCenter().y};
  return {from, {from.x + bulge, from.y}, {to.x + bulge, to.y}, to};
}

// The part past the last whole number, also for negative input: 2.75 and -0.25 both give 0.75. The
// subtraction is done in double, so a large running time keeps its small steps before the result
// shrinks to float.
float fraction(double value) {
  return static_cast<float>(value - std::floor(value));
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: an e with an
// acute accent may take two bytes but that letter counts once.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    count += (c & 0xC0) != 0x80;
  }
  return count;
}

// The first `keep` scalar values of `text`.
std::string first_scalars(std::string_view text, std::size_t keep) {
  std::size_t at = 0;
  std::size_t seen = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      // The stop comes at the lead byte of the next scalar, after the continuation bytes of the
      // last kept one, so no character is split.
      if (seen == keep) {
        break;
      }
      ++seen;
    }
    ++at;
  }
  return std::string(text.substr(0, at));
}

// from is the length at which cutting starts, not the longest result. With 22 and 20, as
// map_card_title passes, 21 characters stay whole and 22 become 20 plus the ellipsis, so the
// result never exceeds 21.
std::string cut(std::string_view text, std::size_t from, std::size_t keep) {
  if (scalar_count(text) < from) {
    return std::string(text);
  }
  return first_scalars(text, keep) + "\u2026";
}

kit::FontChoice font_at(float size) {
  return kit::kit_context().fonts().find(kit::FontKey{kit::FontFamily::Proportional, size});
}

ImVec2 text_size(const kit::FontChoice& font, std::string_view text) {
  return font.font->CalcTextSizeA(font.size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

// `text` starting at x, its line centred on y.
void paint_text_left(ImDrawList& painter, float size, ImVec2 at, kit::Colour colour,
                     std::string_view text) {
  const kit::FontChoice font = font_at(size);
  const ImVec2 extent = text_size(font, text);
  painter.AddText(font.font, font.size, {at.x, at.y - extent.y / 2}, kit::to_imgui(colour),
                  text.data(), text.data() + text.size());
}

void paint_text_centred(ImDrawList& painter, float size, ImVec2 at, kit::Colour colour,
                        std::string_view text) {
  const kit::FontChoice font = font_at(size);
  const ImVec2 extent = text_size(font, text);
  painter.AddText(font.font, font.size, {at.x - extent.x / 2, at.y - extent.y / 2},
                  kit::to_imgui(colour), text.data(), text.data() + text.size());
}

// Eleven points give ten straight pieces. The band test looks at the end heights alone, which is
// enough because elbow and machine_arc put the control points at those same heights, so the curve
// never leaves that span.
void add_link_curve(ImDrawList& painter, const Curve& curve, float width, kit::Colour colour,
                    const Band& band) {
  if (width <= 0 || !band.meets(curve.p0.y, curve.p3.y)) {
    return;
  }
  std::array<ImVec2, 11> points;
  for (int i = 0; i <= 10; ++i) {
    points[i] = bezier(curve, static_cast<float>(i) / 10);
  }
  painter.AddPolyline(points.data(), static_cast<int>(points.size()), kit::to_imgui(colour),
                      ImDrawFlags_None, width);
}

// Two selections are equal when they hold the same kind and the same id or address. The control
// plane has nothing further to compare, so there the equal kind decides.
bool same_node(const MapSelection& a, const MapSelection& b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto* device = std::get_if<map_selection::Device>(&a)) {
    return device->id == std::get<map_selection::Device>(b).id;
  }
  if (const auto* relay = std::get_if<map_selection::Relay>(&a)) {
    return relay->address == std::get<map_selection::Relay>(b).address;
  }
  return true;
}

bool selected_device(const std::optional<MapSelection>& selection, const crypto::EndpointId& id) {
  const auto* device = selection ? std::get_if<map_selection::Device>(&*selection) : nullptr;
  return device && device->id == id;
}

kit::Colour status_accent(const proto::Device& device) {
  switch (device.status) {
  case proto::DeviceStatus::Expired:
    return kit::RED;
  case proto::DeviceStatus::Pending:
    return kit::AMBER;
  case proto::DeviceStatus::Active:
    return device.online ? kit::GREEN : kit::MUTED;
  }
  return kit::MUTED;
}

// Matches by exact name or by one of the machine's tags. Any other kind of selector matches no
// machine here, so a rule built on one draws no arc.
bool selector_takes_machine(const proto::Selector& selector, const proto::Device& machine) {
  if (const auto* device = std::get_if<proto::Selector::Device>(&selector.value)) {
    return machine.name == device->name;
  }
  if (const auto* tag = std::get_if<proto::Selector::Tag>(&selector.value)) {
    return std::find(machine.tags.begin(), machine.tags.end(), tag->tag) != machine.tags.end();
  }
  return false;
}

// Gives A to B and B to A the same key, the lower bytes first. PairHash and the equality of
// std::pair both depend on the order, so every pair put in the taken set has to come through here.
std::pair<crypto::EndpointId, crypto::EndpointId> unordered_pair(const crypto::EndpointId& x,
                                                                 const crypto::EndpointId& y) {
  return x.bytes() < y.bytes() ? std::pair{x, y} : std::pair{y, x};
}

struct PairHash {
  std::size_t operator()(const std::pair<crypto::EndpointId, crypto::EndpointId>& pair) const {
    const std::hash<crypto::EndpointId> hash;
    return hash(pair.first) * 31 + hash(pair.second);
  }
};

// Everything one frame of the diagram works with.
struct Frame {
  // The inputs, selection and draw list are borrowed, so a Frame must not outlive the call that
  // made it.
  const DiagramInputs& in;
  const std::optional<MapSelection>& selection;
  ImDrawList& painter;
  Band band;
  DiagramColumns columns;
  std::unordered_map<crypto::EndpointId, ImRect> devices;
  std::unordered_map<crypto::EndpointId, ImRect> machines;
  std::unordered_map<std::string, ImRect> relays;
  ImRect first_relay;
  bool moved = false;
  // Kept apart from selection, which is read-only here: cards drawn after the clicked one still
  // see the old choice.
  std::optional<MapSelection> clicked;

  float middle_centre() const { return columns.middle_left + columns.column_width / 2; }
};

ImRect row_rect(float left, float top, float width) {
  return ImRect({left, top}, {left + width, top + MAP_CARD_HEIGHT});
}

// Places every row, in view or not, because a line on screen may end at a card that is scrolled
// away. Rows are DIAGRAM_PITCH apart from first_row_top; relays start one row lower because row 0
// of the middle column is the control plane card. Two relays with one address would share the
// later rectangle.
void build_geometry(Frame& frame, ImVec2 area_min, ImVec2 area_max) {
  const DiagramColumns& c = frame.columns;
  for (std::size_t i = 0; i < frame.in.devices.size(); ++i) {
    frame.devices[frame.in.devices[i]->id] =
        row_rect(c.devices_left, c.first_row_top + i * DIAGRAM_PITCH, c.column_width);
  }
  for (std::size_t i = 0; i < frame.in.relays.size(); ++i) {
    frame.relays[frame.in.relays[i].address] =
        row_rect(c.middle_left, c.first_row_top + (i + 1) * DIAGRAM_PITCH, c.column_width);
  }
  for (std::size_t i = 0; i < frame.in.machines.size(); ++i) {
    frame.machines[frame.in.machines[i]->id] =
        row_rect(c.machines_left, c.first_row_top + i * DIAGRAM_PITCH, c.column_width);
  }
  // Where a relayed link goes when its own relay has no card. Without relays it is the empty row
  // 1, so the link still has a place to pass through.
  frame.first_relay = row_rect(c.middle_left, c.first_row_top + DIAGRAM_PITCH, c.column_width);
  if (!frame.in.relays.empty()) {
    if (auto found = frame.relays.find(frame.in.relays.front().address);
        found != frame.relays.end()) {
      frame.first_relay = found->second;
    }
  }
  (void)area_min;
  (void)area_max;
}

void paint_headers(Frame& frame, float area_top) {
  if (!frame.band.meets(area_top, area_top + 26)) {
    return;
  }
  const float y = area_top + 14;
  const DiagramColumns& c = frame.columns;
  const std::string devices = std::string(frame.in.admin ? "DEVICES" : "THIS DEVICE") + " (" +
                              std::to_string(frame.in.devices.size()) + ")";
  // The placeholder relay has an empty address and is not counted; with it alone the heading
  // carries no number.
  const std::size_t real_relays =
      std::count_if(frame.in.relays.begin(), frame.in.relays.end(),
                    [](const MapRelay& relay) { return !relay.address.empty(); });
  const std::string middle = real_relays == 0
                                 ? std::string("CONTROL & RELAYS")
                                 : "CONTROL & RELAYS (" + std::to_string(real_relays) + ")";
  const std::string machines = std::string(frame.in.admin ? "MACHINES & M2M" : "YOUR MACHINES") +
                               " (" + std::to_string(frame.in.machines.size()) + ")";
  paint_text_left(frame.painter, 11, {c.devices_left, y}, kit::MUTED, devices);
  paint_text_left(frame.painter, 11, {c.middle_left, y}, kit::MUTED, middle);
  paint_text_left(frame.painter, 11, {c.machines_left, y}, kit::MUTED, machines);
}

void paint_spine(Frame& frame) {
  if (frame.in.relays.empty() || frame.relays.empty()) {
    return;
  }
  auto last = frame.relays.find(frame.in.relays.back().address);
  if (last == frame.relays.end()) {
    return;
  }
  const ImVec2 from{frame.middle_centre(), frame.columns.first_row_top + MAP_CARD_HEIGHT};
  const ImVec2 to{last->second.GetCenter().x, last->second.Min.y};
  if (frame.band.meets(from.y, to.y)) {
    frame.painter.AddLine(from, to, kit::to_imgui(kit::BORDER), 1.2f);
  }
}

// Shown to an admin only, with the option on, the table present and the view not limited to active
// sessions. The url of each entry must equal a relay address exactly, since it is the lookup key.
void paint_home_relay_lines(Frame& frame) {
  if (!frame.in.admin || !frame.in.home_relays || frame.in.active_sessions_only ||
      !frame.in.home_relay_of) {
    return;
  }
  for (const auto& [id, url] : *frame.in.home_relay_of) {
    auto relay = frame.relays.find(url);
    if (relay == frame.relays.end()) {
      continue;
    }
    // No selection highlights every line, a device its own line, and a relay the lines that end at
    // it. With the control plane selected neither test succeeds and every line is dimmed.
    bool highlighted = !frame.selection || selected_device(frame.selection, id);
    if (frame.selection) {
      if (const auto* chosen = std::get_if<map_selection::Relay>(&*frame.selection)) {
        highlighted = chosen->address == url;
      }
    }
    ImVec2 from;
    ImVec2 to;
    if (auto device = frame.devices.find(id); device != frame.devices.end()) {
      from = {device->second.Max.x, device->second.GetCenter().y};
      to = {relay->second.Min.x, relay->second.GetCenter().y};
    } else if (auto machine = frame.machines.find(id); machine != frame.machines.end()) {
      from = {machine->second.Min.x, machine->second.GetCenter().y};
      to = {relay->second.Max.x, relay->second.GetCenter().y};
    } else {
      continue;
    }
    if (!frame.band.meets(from.y, to.y)) {
      continue;
    }
    const bool own = std::any_of(frame.in.relays.begin(), frame.in.relays.end(),
                                 [&](const MapRelay& r) { return r.address == url && r.own; });
    const kit::Colour base = own ? kit::GREEN : kit::MUTED;
    frame.painter.AddLine(from, to, kit::to_imgui(kit::shade(base, highlighted ? 0.3f : 0.07f)),
                          1.1f);
  }
}

// Draws what the rules allow between machines, as opposed to the links that paint_links shows. The
// from and to sides of each rule are crossed, and each unordered pair gets at most one arc,
// labelled with the ports of the first rule that claims it.
void paint_rule_arcs(Frame& frame) {
  if (!frame.in.admin || !frame.in.machine_rules || frame.in.active_sessions_only ||
      frame.in.rules.empty()) {
    return;
  }
  using Pair = std::pair<crypto::EndpointId, crypto::EndpointId>;
  // Pairs that already have a link are entered first, so that a rule arc is not laid over the
  // link's own arc.
  std::unordered_set<Pair, PairHash> taken;
  for (const MapLink& link : frame.in.links) {
    if (link.b.device && frame.machines.contains(link.a) &&
        frame.machines.contains(*link.b.device)) {
      taken.insert(unordered_pair(link.a, *link.b.device));
    }
  }
  std::size_t k = 0;
  for (const proto::PortRule& rule : frame.in.rules) {
    std::vector<const proto::Device*> from;
    std::vector<const proto::Device*> to;
    for (const proto::Device* machine : frame.in.machines) {
      if (machine->kind != proto::DeviceKind::Agent) {
        continue;
      }
      if (selector_takes_machine(rule.spec.from, *machine)) {
        from.push_back(machine);
      }
      if (selector_takes_machine(rule.spec.to, *machine)) {
        to.push_back(machine);
      }
    }
    for (const proto::Device* f : from) {
      for (const proto::Device* t : to) {
        // insert both asks and claims: its second is false when a link or an earlier rule has the
        // pair, or when this rule already matched it the other way round.
        if (f->id == t->id || !taken.insert(unordered_pair(f->id, t->id)).second) {
          continue;
        }
        auto fr = frame.machines.find(f->id);
        auto tr = frame.machines.find(t->id);
        if (fr == frame.machines.end() || tr == frame.machines.end()) {
          continue;
        }
        // The bulge cycles through 34, 56 and 78 to keep neighbouring arcs apart. k advances
        // before the band test, so scrolling does not change the shape of an arc.
        const float bulge = 34 + 22 * static_cast<float>(k % 3);
        ++k;
        const Curve arc = machine_arc(fr->second, tr->second, bulge);
        if (!frame.band.meets(arc.p0.y, arc.p3.y)) {
          continue;
        }
        const bool highlighted = !frame.selection || selected_device(frame.selection, f->id) ||
                                 selected_device(frame.selection, t->id);
        add_link_curve(frame.painter, arc, 1.2f, kit::shade(kit::MUTED, highlighted ? 0.35f : 0.1f),
                       frame.band);
        if (highlighted) {
          const ImVec2 mid = bezier(arc, 0.5f);
          paint_text_left(frame.painter, 10, {mid.x + 4, mid.y}, kit::MUTED,
                          ":" + proto::format_port_ranges(rule.spec.ports));
        }
      }
    }
  }
}

struct LinkStyle {
  kit::Colour colour;
  float width = 1;
};

LinkStyle link_style(bool highlighted, bool sending, bool control, kit::Colour base) {
  if (!highlighted) {
    return {DIMMED_LINK, 1.0f};
  }
  // Sending is tested before control, so a busy control link gets the full colour and the width
  // 2.4 like any other.
  if (sending) {
    return {base, 2.4f};
  }
  return control ? LinkStyle{kit::shade(base, 0.42f), 1.4f}
                 : LinkStyle{kit::shade(base, 0.58f), 1.7f};
}

// Packets of one direction along `curves` (one, or both segments through a relay).
void paint_packets(Frame& frame, std::span<const Curve> curves, double rate, std::uint64_t packets,
                   kit::Colour colour) {
  if (rate <= 0 && packets == 0) {
    return;
  }
  const PacketStyle style = packet_style(rate);
  for (const Curve& curve : curves) {
    if (!frame.band.meets(curve.p0.y, curve.p3.y)) {
      continue;
    }
    for (int i = 0; i < style.count; ++i) {
      // Each dot is offset by an equal share of the curve. With count 2, speed 0.75 and time 10
      // the phases are 7.5 and 8.0, so the dots stand at 0.5 and 0. Both segments of a relayed
      // link use the same t, so their dots move together.
      const float t = fraction(frame.in.time * style.speed + static_cast<double>(i) / style.count);
      frame.painter.AddCircleFilled(bezier(curve, t), style.radius, kit::to_imgui(colour));
      frame.moved = true;
    }
  }
}

void paint_idle_dots(Frame& frame, std::span<const Curve> curves, kit::Colour base) {
  const float t = fraction(frame.in.time * 0.22);
  for (const Curve& curve : curves) {
    if (!frame.band.meets(curve.p0.y, curve.p3.y)) {
      continue;
    }
    frame.painter.AddCircleFilled(bezier(curve, t), 2.5f, kit::to_imgui(kit::shade(base, 0.55f)));
    frame.moved = true;
  }
}

// For each link: find its end cards, choose the curves, skip it when out of view, then paint line,
// dots and label. outbound holds the path from device to machine, by way of the relay if there is
// one, or from a for control and machine links, and everything after the choice works from it.
void paint_links(Frame& frame) {
  std::size_t machine_links = 0;
  const bool isolated = frame.selection.has_value();
  for (const MapLink& link : frame.in.links) {
    const bool control = !link.b.device.has_value();
    if (control && frame.in.active_sessions_only) {
      continue;
    }
    // Where each end sits, which decides the kind of link.
    const auto device_a = frame.devices.find(link.a);
    const auto machine_a = frame.machines.find(link.a);
    std::vector<Curve> outbound;
    bool machine_link = false;
    bool relayed_route = false;
    kit::Colour base = (control || link.relayed) ? kit::ACCENT : kit::GREEN;
    double out_rate = link.up_rate;
    std::uint64_t out_packets = link.up_packets;
    double in_rate = link.down_rate;
    std::uint64_t in_packets = link.down_packets;
    std::vector<float> ys;
    if (control) {
      const float target_y = frame.columns.first_row_top + 22;
      if (device_a != frame.devices.end()) {
        outbound.push_back(elbow({device_a->second.Max.x, device_a->second.GetCenter().y},
                                 {frame.columns.middle_left, target_y}));
      } else if (machine_a != frame.machines.end()) {
        outbound.push_back(
            elbow({machine_a->second.Min.x, machine_a->second.GetCenter().y},
                  {frame.columns.middle_left + frame.columns.column_width, target_y}));
      } else {
        continue;
      }
    } else {
      const crypto::EndpointId& b = *link.b.device;
      const auto device_b = frame.devices.find(b);
      const auto machine_b = frame.machines.find(b);
      if (machine_a != frame.machines.end() && machine_b != frame.machines.end()) {
        machine_link = true;
        // Cycles through 38, 60 and 82, each 4 wider than the matching step in paint_rule_arcs.
        // The count goes up before the band test, so an arc keeps its shape while scrolling.
        const float bulge = 38 + 22 * static_cast<float>(machine_links % 3);
        ++machine_links;
        outbound.push_back(machine_arc(machine_a->second, machine_b->second, bulge));
      } else {
        const ImRect* device = nullptr;
        const ImRect* machine = nullptr;
        // A link may name the machine as a and the device as b, so both orders are tried. Two
        // devices, or an end without a card, have no path here and the link is skipped.
        if (device_a != frame.devices.end() && machine_b != frame.machines.end()) {
          device = &device_a->second;
          machine = &machine_b->second;
        } else if (device_b != frame.devices.end() && machine_a != frame.machines.end()) {
          device = &device_b->second;
          machine = &machine_a->second;
          // The curves run from device to machine while up and down are seen from a, here the
          // machine. Without the swap each direction's dots would carry the other direction's
          // rate.
          std::swap(out_rate, in_rate);
          std::swap(out_packets, in_packets);
        } else {
          continue;
        }
        const ImVec2 from{device->Max.x, device->GetCenter().y};
        const ImVec2 to{machine->Min.x, machine->GetCenter().y};
        if (link.relayed) {
          relayed_route = true;
          const ImRect* relay = &frame.first_relay;
          if (link.relay) {
            if (auto found = frame.relays.find(*link.relay); found != frame.relays.end()) {
              relay = &found->second;
            }
          }
          outbound.push_back(elbow(from, {relay->Min.x, relay->GetCenter().y}));
          outbound.push_back(elbow({relay->Max.x, relay->GetCenter().y}, to));
        } else {
          outbound.push_back(elbow(from, to));
        }
      }
    }
    // The span covers both segments of a relayed link: with ends at 500 and 520 and the relay at
    // 100 it is 100 to 520, so the link stays while any part of it could be in view.
    // add_link_curve then tests each segment by itself.
    float top = std::numeric_limits<float>::max();
    float bottom = std::numeric_limits<float>::lowest();
    for (const Curve& curve : outbound) {
      top = std::min({top, curve.p0.y, curve.p3.y});
      bottom = std::max({bottom, curve.p0.y, curve.p3.y});
    }
    if (!frame.band.meets(top, bottom)) {
      continue;
    }

    bool highlighted = true;
    if (frame.selection) {
      if (const auto* device = std::get_if<map_selection::Device>(&*frame.selection)) {
        // b.device is empty for a control link, and an empty optional never equals an id, so only
        // a can match there.
        highlighted = link.a == device->id || link.b.device == device->id;
      } else if (std::holds_alternative<map_selection::ControlPlane>(*frame.selection)) {
        highlighted = control;
      } else {
        const auto& relay = std::get<map_selection::Relay>(*frame.selection);
        // An empty address is the selected placeholder and takes in every relayed link, whichever
        // relay it names.
        highlighted = link.relayed && (relay.address.empty() || link.relay == relay.address);
      }
    }
    const bool sending = link_is_sending(link, frame.in.now);
    const LinkStyle style = link_style(highlighted, sending, control, base);

    if (!highlighted) {
      // A dimmed elbow is reduced to a straight line. A machine arc cannot be: both its ends lie
      // on the same x, so a straight line would run down the edge of the cards between them.
      if (machine_link) {
        add_link_curve(frame.painter, outbound[0], style.width, style.colour, frame.band);
      } else {
        for (const Curve& curve : outbound) {
          frame.painter.AddLine(curve.p0, curve.p3, kit::to_imgui(style.colour), style.width);
        }
      }
      continue;
    }
    for (const Curve& curve : outbound) {
      add_link_curve(frame.painter, curve, style.width, style.colour, frame.band);
    }
    if (frame.in.animate_packets) {
      if (sending) {
        paint_packets(frame, outbound, out_rate, out_packets, kit::GREEN);
        std::vector<Curve> inbound;
        for (auto it = outbound.rbegin(); it != outbound.rend(); ++it) {
          inbound.push_back(it->reversed());
        }
        paint_packets(frame, inbound, in_rate, in_packets, kit::ACCENT);
      } else if (frame.in.idle_dots) {
        paint_idle_dots(frame, outbound, base);
      }
    }
    const std::string label = format_link_label(link, sending);
    // A control link that is not sending is labelled only when something is selected, and by now
    // that means the selection highlights it. This keeps the plain view free of a label on every
    // idle control line.
    if (label.empty() || (control && !sending && !isolated)) {
      continue;
    }
    const kit::Colour colour = sending ? kit::TEXT : kit::MUTED;
    // For a relayed link the last curve is the part from relay to machine, so the label sits there
    // and not on the relay card.
    const ImVec2 mid = bezier(outbound.back(), 0.5f);
    if (machine_link) {
      paint_text_left(frame.painter, 10.5f, {mid.x + 4, mid.y}, colour, label);
    } else {
      paint_text_centred(frame.painter, control ? 10.0f : 10.5f, {mid.x, mid.y - 8}, colour, label);
    }
    (void)relayed_route;
  }
}

// One card; its identity goes to the clicked slot when it was clicked.
void draw_map_node_card(Frame& frame, const ImRect& rect, std::string_view title,
                        std::string_view subtitle, kit::Colour accent, MapSelection identity) {
  // A card out of view has no button either, so it cannot be hovered or clicked.
  if (!frame.band.meets(rect.Min.y, rect.Max.y)) {
    return;
  }
  const bool selected = frame.selection && same_node(*frame.selection, identity);
  // The identity of its control: the title and the row, so equal titles stay apart.
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGui::PushID(static_cast<int>(std::lround(rect.Min.y)));
  // Hashed while both pushed ids are on the stack; the pops that follow do not change the value
  // already taken. The full title goes in, so titles that look equal once shortened still differ.
  const ImGuiID id = ImGui::GetID("map card");
  ImGui::PopID();
  ImGui::PopID();
  const kit::Response response = kit::add_area_button(rect.Min, rect.Max, id);
  const bool clicked = response.clicked;
  const bool hovered = response.hovered;
  if (clicked) {
    frame.clicked = identity;
  }
  ImDrawList& painter = frame.painter;
  painter.AddRectFilled(rect.Min, rect.Max, kit::to_imgui(kit::SURFACE), CARD_ROUNDING);
  if (hovered || selected) {
    painter.AddRect(rect.Min, rect.Max, kit::to_imgui(kit::ACCENT), CARD_ROUNDING, 0, 2.0f);
  } else {
    painter.AddRect(rect.Min, rect.Max, kit::to_imgui(kit::BORDER), CARD_ROUNDING, 0, 1.2f);
  }
  painter.AddCircleFilled({rect.Min.x + 14, rect.GetCenter().y}, 4.5f, kit::to_imgui(accent));
  paint_text_left(painter, 13, {rect.Min.x + 26, rect.Min.y + 15}, kit::TEXT,
                  map_card_title(title));
  paint_text_left(painter, 11, {rect.Min.x + 26, rect.Min.y + 31}, kit::MUTED,
                  map_card_subtitle(subtitle));
}

std::string device_subtitle(const proto::Device& device) {
  if (device.user) {
    return *device.user;
  }
  return device.role == proto::MemberRole::Admin ? "admin" : "device";
}

void draw_cards(Frame& frame) {
  const DiagramColumns& c = frame.columns;
  // This card has no entry in the geometry; its rectangle is built here to match the row that
  // build_geometry leaves free.
  draw_map_node_card(frame, row_rect(c.middle_left, c.first_row_top, c.column_width),
                     CONTROL_PLANE_TITLE, CONTROL_PLANE_SUBTITLE,
                     frame.in.control_known ? kit::GREEN : kit::AMBER,
                     map_selection::ControlPlane{});
  for (const MapRelay& relay : frame.in.relays) {
    auto rect = frame.relays.find(relay.address);
    if (rect == frame.relays.end()) {
      continue;
    }
    std::string subtitle;
    kit::Colour accent = kit::ACCENT;
    const std::string homed = " \u00b7 " + std::to_string(relay.homed) + " homed";
    // The order settles overlaps: the placeholder first, then own before fallback.
    if (relay.address.empty()) {
      subtitle = PLACEHOLDER_RELAY_SUBTITLE;
    } else if (relay.own) {
      subtitle = "Own relay" + homed;
      accent = kit::GREEN;
    } else if (relay.fallback) {
      subtitle = "Fallback relay" + homed;
      accent = kit::AMBER;
    } else {
      subtitle = "Regional relay" + homed;
    }
    draw_map_node_card(frame, rect->second, relay.name, subtitle, accent,
                       map_selection::Relay{relay.address});
  }
  for (const proto::Device* device : frame.in.devices) {
    if (auto rect = frame.devices.find(device->id); rect != frame.devices.end()) {
      draw_map_node_card(frame, rect->second, device->name, device_subtitle(*device),
                         status_accent(*device), map_selection::Device{device->id});
    }
  }
  for (const proto::Device* machine : frame.in.machines) {
    auto rect = frame.machines.find(machine->id);
    if (rect == frame.machines.end()) {
      continue;
    }
    std::string subtitle = machine->info.os;
    // The private address replaces the os text when a lookup is given and finds one; otherwise the
    // os stays.
    if (frame.in.private_ipv4) {
      if (std::optional<base::Ipv4Address> address = frame.in.private_ipv4(machine->id)) {
        subtitle = base::IpAddress(*address).to_string();
      }
    }
    draw_map_node_card(frame, rect->second, machine->name, subtitle, status_accent(*machine),
                       map_selection::Device{machine->id});
  }
}

} // namespace

// Devices keep to the left edge, machines to the right, and the middle column is centred in the
// gap. An admin area 800 wide starting at 0 gives (800 - 96 - 16 - 110) / 3, about 192.7 per
// column; devices start at 8, the middle at 259.7 and machines at 511.3, with 59 between columns.
// The column width stays between 150 and 224.
DiagramColumns diagram_columns(ImVec2 area_min, ImVec2 area_max, bool admin) {
  const float reserve = admin ? 96.0f : 8.0f;
  const float width = area_max.x - area_min.x;
  const float column =
      std::min(224.0f, std::max(150.0f, (std::max(width - reserve - 16, 500.0f) - 110) / 3));
  DiagramColumns columns;
  columns.column_width = column;
  columns.devices_left = area_min.x + 8;
  columns.machines_left = area_max.x - reserve - column;
  const float gap_middle = ((columns.devices_left + column) + columns.machines_left) / 2;
  columns.middle_left = gap_middle - column / 2;
  columns.first_row_top = area_min.y + DIAGRAM_TOP;
  return columns;
}

std::string map_card_title(std::string_view title) {
  return cut(title, 22, 20);
}

std::string map_card_subtitle(std::string_view subtitle) {
  return cut(subtitle, 26, 24);
}

// Each limit belongs to the lower step: 16000 gives one dot and 16001 two. Every step changes a
// single value, so the look grows gradually with the rate.
PacketStyle packet_style(double rate) {
  if (rate <= 16000) {
    return {1, 0.45f, 3.5f};
  }
  if (rate <= 50000) {
    return {2, 0.45f, 3.5f};
  }
  if (rate <= 100000) {
    return {2, 0.75f, 3.5f};
  }
  if (rate <= 200000) {
    return {2, 0.75f, 4.4f};
  }
  if (rate <= 500000) {
    return {3, 0.75f, 4.4f};
  }
  return {3, 1.1f, 4.4f};
}

// A link that is not sending drops both rates even when they are set, leaving the round trip time.
// With rtt_ms 12 it gives "12 ms"; with none it gives an empty string, for which paint_links draws
// no label.
std::string format_link_label(const MapLink& link, bool sending) {
  const auto size = [](double rate) {
    const double clamped =
        std::clamp(rate, 0.0, static_cast<double>(std::numeric_limits<std::uint64_t>::max()));
    return kit::byte_count_text(static_cast<std::uint64_t>(clamped));
  };
  std::vector<std::string> parts;
  if (sending && link.up_rate > 0) {
    parts.push_back("\u2191 " + size(link.up_rate) + "/s");
  }
  if (sending && link.down_rate > 0) {
    parts.push_back("\u2193 " + size(link.down_rate) + "/s");
  }
  if (link.rtt_ms) {
    parts.push_back(std::to_string(*link.rtt_ms) + " ms");
  }
  std::string label;
  for (const std::string& part : parts) {
    if (!label.empty()) {
      label += " \u00b7 ";
    }
    label += part;
  }
  return label;
}

// Paints at the current cursor of the ImGui window and returns whether a moving dot was drawn in
// this frame. selection is both read and changed: a click on a card selects it, and a click on the
// selected card clears it.
bool draw_connection_diagram(const DiagramInputs& inputs, std::optional<MapSelection>& selection) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 size{inputs.width - 28, inputs.height};
  const ImVec2 area_max{origin.x + size.x, origin.y + size.y};
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The band is the visible region's, taken before the area's own clip narrows it.
  const ImVec2 clip_min = painter.GetClipRectMin();
  const ImVec2 clip_max = painter.GetClipRectMax();
  painter.PushClipRect(origin, area_max, true);

  Frame frame{
      .in = inputs,
      .selection = selection,
      .painter = painter,
      .band = {clip_min.y - DIAGRAM_CULL_MARGIN, clip_max.y + DIAGRAM_CULL_MARGIN},
      .columns = diagram_columns(origin, area_max, inputs.admin),
  };
  build_geometry(frame, origin, area_max);
  paint_headers(frame, origin.y);
  paint_spine(frame);
  paint_home_relay_lines(frame);
  paint_rule_arcs(frame);
  paint_links(frame);
  draw_cards(frame);
  painter.PopClipRect();

  // The Frame refers to selection, so it may change only now that painting is done.
  if (frame.clicked) {
    if (selection && same_node(*selection, *frame.clicked)) {
      selection.reset();
    } else {
      selection = std::move(frame.clicked);
    }
  }
  // The area itself senses nothing; it only takes its place in the layout.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(size);
  ImGui::Dummy({0, 6});
  const kit::FontChoice font = font_at(12);
  ImGui::PushFont(font.font);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  // Passed through "%s" so that a percent sign in the note is not read as a format.
  ImGui::TextWrapped("%s", DIAGRAM_FOOTNOTE.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return frame.moved;
}

} // namespace quorvel::desktop
