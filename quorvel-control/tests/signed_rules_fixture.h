#pragma once
// A store on a real file whose network "office" takes signed versions that one admin's device
// signs and quorvel-mesh verifies, as the signed-rules service hands them in.

#include "network_fixture.h"

#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/base/hex.h"

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::testing {

inline constexpr std::uint64_t T0 = 1'700'000'000'000;

// Signed once for all tests: deriving the post-quantum key takes a while.
inline const mesh::testing::DeviceKeys& admin_keys() {
  static const mesh::testing::DeviceKeys keys = mesh::testing::device_keys(1);
  return keys;
}

inline mesh::Member member(const proto::EndpointId& id, std::string name,
                           proto::Place place = proto::Place::Machine) {
  mesh::Member m;
  m.id = id;
  m.name = std::move(name);
  m.place = place;
  return m;
}

// `Base` is the test's store: `NetworkStoreTest`, or a fixture built on it that serves it.
template <class Base> class SignedRulesOn : public Base {
protected:
  using Base::db_;
  using Base::folder_;
  using Base::store_;

  // Person 1, Ada, owns the admin's device "admin-1"; no machines.
  mesh::Document office_document(bool post_quantum = false) {
    const mesh::testing::DeviceKeys* admins[] = {&admin_keys()};
    mesh::Document document = mesh::testing::network_of(admins, 0, post_quantum);
    return document;
  }

  // The next version of `document` with `people` as its directory, signed, verified against
  // the version before (or as a first version) and returned unstored. Fails the test when
  // quorvel-mesh refuses it.
  std::shared_ptr<const mesh::Known> verified(mesh::Document document, std::uint64_t time_ms) {
    mesh::Directory directory;
    directory.salt.fill(7);
    directory.people = people_;
    const base::Bytes directory_bytes = *mesh::encode_directory(directory);
    document.directory = mesh::directory_digest(directory_bytes);
    mesh::testing::RulesChainBuilder::Options options;
    options.seal = document.pq.has_value();
    options.recovery = recovery_;
    chain_.add(document, admin_keys(), time_ms, options);
    proto::TrustState state = chain_.state(chain_.versions().size() - 1, chain_.versions().size());
    state.directory = directory_bytes;
    base::Result<mesh::Known> known = current_ == nullptr
                                          ? mesh::check_first_rules_version(state)
                                          : mesh::check_rules_chain(*current_, state, time_ms);
    if (!known) {
      ADD_FAILURE() << "the version does not verify: " << known.error().chain_text();
      std::abort();
    }
    return std::make_shared<const mesh::Known>(std::move(*known));
  }

  // Signs, verifies and stores the next version; the stored one becomes the current rules.
  base::Result<std::shared_ptr<const mesh::Known>> store_version(mesh::Document document,
                                                                 std::uint64_t time_ms) {
    std::shared_ptr<const mesh::Known> known = verified(std::move(document), time_ms);
    return store_known(known, time_ms);
  }

  base::Result<std::shared_ptr<const mesh::Known>>
  store_known(const std::shared_ptr<const mesh::Known>& known, std::uint64_t time_ms) {
    base::Result<std::shared_ptr<const mesh::Known>> stored =
        store_signed_rules(store_, OFFICE, known->headers, known, time_ms);
    if (stored) {
      current_ = *stored;
    } else {
      chain_.versions().pop_back();
    }
    return stored;
  }

  void must_store(mesh::Document document, std::uint64_t time_ms) {
    base::Result<std::shared_ptr<const mesh::Known>> stored =
        store_version(std::move(document), time_ms);
    ASSERT_TRUE(stored.has_value()) << stored.error().chain_text();
  }

  // The rows of `sql`, a row a line, its columns after one space each; NULL for NULL and blobs
  // in hex.
  std::string rows(const std::string& sql) {
    SQLite::Statement query(db_, sql);
    std::string text;
    while (query.executeStep()) {
      for (int i = 0; i < query.getColumnCount(); ++i) {
        const SQLite::Column column = query.getColumn(i);
        text += i == 0 ? "" : " ";
        if (column.isNull()) {
          text += "NULL";
        } else if (column.isBlob()) {
          const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
          text += base::to_hex(base::ByteView(data, static_cast<std::size_t>(column.getBytes())));
        } else {
          text += column.getString();
        }
      }
      text += "\n";
    }
    return text;
  }

  // A copy of the database as it stands, changed by `sql`, for a store of its own.
  std::filesystem::path changed_copy(const std::string& sql) {
    const std::filesystem::path copy =
        folder_.path() / ("copy-" + std::to_string(++copies_) + ".db");
    SQLite::Statement vacuum(db_, "VACUUM INTO ?1");
    vacuum.bind(1, copy.string());
    vacuum.exec();
    raw_database(copy).exec(sql);
    return copy;
  }

  // Signs `count` versions of `document` one millisecond apart from `time_ms`, verifies them
  // as one chain and stores them at once: a long chain without a check per version. Only for
  // a network without signed rules yet.
  void must_store_chain(mesh::Document document, std::size_t count, std::uint64_t time_ms) {
    mesh::Directory directory;
    directory.salt.fill(7);
    directory.people = people_;
    const base::Bytes directory_bytes = *mesh::encode_directory(directory);
    document.directory = mesh::directory_digest(directory_bytes);
    mesh::testing::RulesChainBuilder::Options options;
    options.seal = document.pq.has_value();
    options.recovery = recovery_;
    for (std::size_t i = 0; i < count; ++i) {
      chain_.add(document, admin_keys(), time_ms + i, options);
    }
    proto::TrustState state = chain_.state();
    state.directory = directory_bytes;
    base::Result<mesh::Known> known = mesh::check_first_rules_version(state);
    ASSERT_TRUE(known) << known.error().chain_text();
    auto shared = std::make_shared<const mesh::Known>(std::move(*known));
    auto stored = store_signed_rules(store_, OFFICE, state.headers, shared, time_ms + count);
    ASSERT_TRUE(stored) << stored.error().chain_text();
    current_ = *stored;
  }

  // The directory of the next version.
  std::vector<mesh::Entry> people_ = {{1, "ada@example.com", "Ada", 5}};
  // The recovery key that the next versions name.
  std::optional<proto::EndpointId> recovery_;
  mesh::testing::RulesChainBuilder chain_;
  std::shared_ptr<const mesh::Known> current_;
  int copies_ = 0;
};

using SignedRulesTest = SignedRulesOn<NetworkStoreTest>;

} // namespace quorvel::control::testing
