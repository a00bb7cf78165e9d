// Reads arbitrary bytes as the texts of a website's wish: four texts split at zero bytes, as
// a wished rule (both kinds), a wished change of names (every part, adding and removing) and
// the readers they use, then describes what passes. A server that reads, written out again,
// reads as itself; a shortened text never has more characters than its limit.

#include "quorvel/mesh/dns/dns_text.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/website/wish_check.h"
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/proto/dns_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace quorvel;

proto::EndpointId id_of(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// Ann (person 1) with her laptop, and the machine "nas" with the tag "store".
mesh::RulesDraft small_draft() {
  mesh::RulesDraft draft;
  draft.document.people = {{1, proto::MemberRole::Admin}};
  mesh::Member laptop;
  laptop.id = id_of(1);
  laptop.name = "laptop";
  laptop.place = proto::Place::App;
  laptop.role = proto::MemberRole::Admin;
  laptop.owner = 1;
  mesh::Member nas;
  nas.id = id_of(2);
  nas.name = "nas";
  nas.tags = {"store"};
  draft.document.devices = {laptop, nas};
  draft.directory.people = {{1, "ann@example.org", "Ann", 0}};
  draft.number = 2;
  return draft;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  }
  return count;
}

void describe(const mesh::WishedRule& rule) {
  if (const auto* access = std::get_if<proto::RuleSpec>(&rule)) {
    (void)mesh::describe_wished_rule(*access);
  } else if (const auto* ports = std::get_if<proto::PortRuleSpec>(&rule)) {
    (void)mesh::describe_rule_sides(*ports);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mesh::RulesDraft draft = small_draft();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (texts.size() < 3) {
    const std::size_t zero = input.find('\0', start);
    if (zero == std::string_view::npos) {
      break;
    }
    texts.emplace_back(input.substr(start, zero - start));
    start = zero + 1;
  }
  texts.emplace_back(input.substr(start));
  texts.resize(4);

  for (const std::string& text : texts) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{3}, mesh::MAX_SHOWN_NAME_CHARS}) {
      if (character_count(mesh::shorten_display_text(text, limit)) >
          std::max<std::size_t>(limit, 3)) {
        std::abort();
      }
    }
    (void)mesh::fold_lookalike_name(text);
    (void)mesh::look_alike_notes(draft.document.devices, text, draft.document.devices[0].id);
    (void)mesh::parse_allowed_list_text(text);
    (void)mesh::parse_dns_server_via(text);
    if (auto server = mesh::parse_dns_server_list(text)) {
      auto again = mesh::parse_dns_server_list(proto::format_dns_server(*server));
      if (!again || !(*again == *server)) {
        std::abort();
      }
    }
  }

  const proto::WishChange::AddRule rule{texts[0], texts[1], texts[2], texts[3]};
  for (const auto kind :
       {mesh::WishedRuleKind::ForDevices, mesh::WishedRuleKind::BetweenMachines}) {
    if (auto checked = mesh::check_wished_rule(draft, rule, kind)) {
      describe(*checked);
    }
  }
  for (std::uint32_t part = 0; part < proto::variant_count(proto::NamesPart{}); ++part) {
    for (const bool add : {true, false}) {
      const proto::WishChange::Names names{static_cast<proto::NamesPart>(part), add, texts[0],
                                           texts[1]};
      if (auto change = mesh::check_wished_dns_entry(names)) {
        (void)mesh::describe_dns_name_change(*change);
      }
    }
  }
  return 0;
}
