/*
 * Checks that MemoryLookup gathers addresses per endpoint id, and that it can stand in wherever an
 * AddressLookup is expected. The first test uses add() and addresses() directly; the second awaits
 * resolve() and publish() through the base interface in a coroutine.
 */
#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;

// Ids differ in their first byte and are zero elsewhere.
EndpointId id(std::uint8_t first) {
  EndpointId::Array bytes{};
  bytes[0] = first;
  return EndpointId(bytes);
}

TransportAddress udp(const char* text) {
  return *base::SocketAddress::parse(text);
}

TransportAddress relay(const char* text) {
  return *RelayUrl::parse(text);
}

TEST(MemoryLookup, MergesWhatIsAddedPerIdAndNeverForgets) {
  MemoryLookup lookup;
  lookup.add(id(1), {relay("https://a.example"), udp("192.0.2.1:7000")});
  lookup.add(id(1), {udp("192.0.2.1:7000"), udp("[2001:db8::1]:7000")});
  lookup.add(id(1), {});
  lookup.add(id(2), {CustomAddress{7, {1, 2, 3}}});

  EXPECT_EQ(lookup.addresses(id(1)),
            (TransportAddresses{relay("https://a.example"), udp("192.0.2.1:7000"),
                                udp("[2001:db8::1]:7000")}));
  EXPECT_EQ(lookup.addresses(id(2)), (TransportAddresses{CustomAddress{7, {1, 2, 3}}}));
  EXPECT_TRUE(lookup.addresses(id(3)).empty());
}

// `key` is a plain pointer, so the caller must keep the key alive until the coroutine ends.
// CO_ASSERT_OK is used because gtest's ASSERT macros contain a plain return, which a coroutine
// does not allow.
asio::awaitable<void> check_lookup(std::shared_ptr<AddressLookup> lookup, const SecretKey* key) {
  // Values made before the first co_await: g++ 12 cannot keep an initializer list's array in
  // a coroutine's frame.
  const EndpointId known_id = id(1);
  const EndpointId unknown_id = id(9);
  const TransportAddresses want = {udp("192.0.2.1:7000")};
  const TransportAddresses mine = {udp("198.51.100.1:1")};
  base::Result<TransportAddresses> known = co_await lookup->resolve(known_id);
  CO_ASSERT_OK(known);
  EXPECT_EQ(*known, want);
  base::Result<TransportAddresses> unknown = co_await lookup->resolve(unknown_id);
  CO_ASSERT_OK(unknown);
  EXPECT_TRUE(unknown->empty());
  base::Result<void> published = co_await lookup->publish(*key, mine);
  EXPECT_TRUE(published);
}

TEST(MemoryLookup, ResolvesWhatItHoldsAndPublishesNothing) {
  asio::io_context io;
  auto lookup = std::make_shared<MemoryLookup>();
  lookup->add(id(1), {udp("192.0.2.1:7000")});
  std::shared_ptr<AddressLookup> as_lookup = lookup;
  base::Result<SecretKey> key = SecretKey::generate();
  ASSERT_TRUE(key);

  bool ran = testing::run(io, check_lookup(as_lookup, &*key));
  EXPECT_TRUE(ran);
  // publish() reported success, yet the key's own id still has no addresses: it stores nothing.
  EXPECT_TRUE(lookup->addresses(key->public_id()).empty());
}

} // namespace
} // namespace quorvel::transport
