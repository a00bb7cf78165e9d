/*
 * Moves the same four parts, headers, document, directory and seals, between the types that carry
 * rules versions, checking nothing on the way. Parameters are taken by value, so a caller that
 * still needs its object passes a copy.
 */
#include "quorvel/mesh/rules/draft/rules_versions.h"

#include <utility>

namespace quorvel::mesh {

proto::RulesVersions rules_versions_of(SealedVersion sealed) {
  // The values are matched to fields by position, so their order must follow the declaration of
  // RulesVersions.
  return {std::move(sealed.headers), std::move(sealed.document), std::move(sealed.directory),
          std::move(sealed.seals)};
}

proto::RulesVersions rules_versions_of(proto::TrustState state) {
  return {std::move(state.headers), std::move(state.document), std::move(state.directory),
          std::move(state.seals)};
}

proto::TrustState trust_state_of(proto::RulesVersions versions) {
  proto::TrustState state;
  state.headers = std::move(versions.headers);
  state.document = std::move(versions.document);
  state.directory = std::move(versions.directory);
  state.seals = std::move(versions.seals);
  return state;
}

} // namespace quorvel::mesh
