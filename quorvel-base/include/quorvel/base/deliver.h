#pragma once
// Completing a parked asynchronous operation without running it inside the code that
// completes it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <tuple>
#include <utility>

namespace quorvel::base {

namespace asio = boost::asio;

// Runs `handler(args...)` later on its associated executor (`strand` for a handler without
// one), never inline. Called on the strand, whose state is consistent again by the time the
// handler runs. The handler's cancellation slot is cleared where it runs, which is where it
// is emitted from.
//
// The executor a type-erased handler carries cannot be told never to block: asked to, it
// runs the handler at once when the calling thread is in it, inside the caller's loop over its
// waiters. So the first step is a post to the strand, which can be told; from that fresh turn
// the handler's own executor may run it at once.
template <class Handler, class... Args>
void deliver(Handler handler, const asio::any_io_executor& strand, Args... args) {
  asio::post(strand, [handler = std::move(handler), args = std::make_tuple(std::move(args)...),
                      strand]() mutable {
    auto executor = asio::get_associated_executor(handler, strand);
    executor.execute([handler = std::move(handler), args = std::move(args)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.clear();
      }
      std::apply(std::move(handler), std::move(args));
    });
  });
}

} // namespace quorvel::base
