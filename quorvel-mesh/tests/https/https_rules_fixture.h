#pragma once
// Signed rules with HTTPS on, kept by this device as the network's one admin's device, and a
// control plane that takes every version the device hands in. The keeper counts as in step, so
// bringing the rules current asks nothing.

#include "quorvel/mesh/https/https_authority.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../scripted_trust_fixture.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

class HttpsRulesFixture : public ScriptedTrustFixture {
protected:
  // Two machines, "machine-0" and "machine-1", in the network "office".
  Document https_network() const {
    const std::vector<const DeviceKeys*> admins = {own_keys_.get()};
    Document document = network_of(admins, 2, true);
    document.directory = directory_digest(directory_bytes());
    document.https.on = true;
    document.https.known = true;
    return document;
  }

  // Keeps `document` as version 1 signed by this device, and serves.
  void start(const Document& document) {
    chain_.add(document, *own_keys_, T0);
    proto::TrustState state = chain_.state();
    state.directory = directory_bytes();
    keep(state);
    keeper_->set_in_step(true);
    serve([this](const TrustRequest& request) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        ++given_versions_;
        return TrustReply{TrustReply::Done{}};
      }
      proto::TrustState latest = chain_.state();
      latest.directory = directory_bytes();
      return state_reply(latest);
    });
  }

  const Document& rules() const { return keeper_->known()->document; }

  // This device's authority certificates in the kept rules.
  std::vector<base::Bytes> own_authorities() const {
    std::vector<base::Bytes> certs;
    for (const proto::Authority& authority : rules().https.authorities) {
      if (authority.by == device_key_.id()) {
        certs.push_back(authority.cert);
      }
    }
    return certs;
  }

  std::uint64_t now_ms() const { return clock_.unix_time_ms(); }

  RulesChainBuilder chain_;
  std::size_t given_versions_ = 0;
  base::testing::TempFolder state_;
};

} // namespace quorvel::mesh::testing
