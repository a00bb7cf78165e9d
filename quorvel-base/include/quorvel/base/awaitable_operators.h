#pragma once
// Racing and joining the awaitables of one task: `a || b` ends with the first of them to
// succeed and cancels the other, `a && b` ends once both have, or cancels the other at the
// first to throw. The results are those of Asio's operators of the same names: a variant for
// `||`, a tuple for `&&`, `std::monostate` for void, and chains flattened from the left.
//
// Unlike Asio's own operators, whose branches start with cancellation states of their own, the
// branches here hear every stop of the task that awaits them:
// - a stop already recorded on the task (it came while the task waited on work that takes no
//   cancellation, such as a store call on the blocking pool) reaches each branch as soon as the
//   branch has started, as if it had come then;
// - every cancellation the task gets while they run reaches each branch that still runs, not
//   only the first: a branch that was between two waits when one came starts its next wait
//   unaware of it, and only a later one tells it.
// A branch told to stop ends as with any cancellation (at the wait the stop finds it in), so a
// race begun after a stop may still end with either branch's result. A wait that a stopped
// task still owes, as an owner owes its tasks their grace, runs as a task of its own (see
// `StopSource::stop`).
//
// The branches run on the awaiting task's executor, which must run them one at a time (a
// strand, or a loop of one thread): their cancellation slots are not thread-safe.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::base {

namespace detail {

namespace asio = boost::asio;

// What a branch gives when it ends without throwing.
template <class T> using BranchValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T> struct IsTuple : std::false_type {};
template <class... T> struct IsTuple<std::tuple<T...>> : std::true_type {};

// The result of `L || R`: one alternative per branch, those of a left race included.
template <class L, class R> struct RaceResultOf {
  using type = std::variant<BranchValue<L>, BranchValue<R>>;
};
template <class... T, class R> struct RaceResultOf<std::variant<T...>, R> {
  using type = std::variant<T..., BranchValue<R>>;
};
template <class L, class R> using RaceResult = typename RaceResultOf<L, R>::type;

// The result of `L && R`: the values of the branches that give one, those of a left join
// included; a single value stands alone, none is void.
template <class L, class R> struct JoinResultOf {
  using type = std::tuple<L, R>;
};
template <class... T, class R> struct JoinResultOf<std::tuple<T...>, R> {
  using type = std::tuple<T..., R>;
};
template <class L> struct JoinResultOf<L, void> {
  using type = L;
};
template <class... T> struct JoinResultOf<std::tuple<T...>, void> {
  using type = std::tuple<T...>;
};
template <class R> struct JoinResultOf<void, R> {
  using type = R;
};
template <> struct JoinResultOf<void, void> {
  using type = void;
};
template <class L, class R> using JoinResult = typename JoinResultOf<L, R>::type;

// Which end of a branch cancels the other branches: a success ends a race, a throw a join.
enum class Cancelling { OnSuccess, OnThrow };

// The branches of one race or join and how they ended, in the awaiting coroutine's frame.
template <class Executor, class... T> struct Branches {
  static constexpr std::size_t COUNT = sizeof...(T);

  explicit Branches(asio::awaitable<T, Executor>... bodies) : bodies(std::move(bodies)...) {}

  // Moved out as the branches start.
  std::tuple<asio::awaitable<T, Executor>...> bodies;
  // Branch indices in the order the branches ended.
  std::array<std::size_t, COUNT> order{};
  std::size_t ended = 0;
  std::array<std::exception_ptr, COUNT> escaped{};
  // Set for each branch that ended without throwing.
  std::tuple<std::optional<BranchValue<T>>...> values;
};

// The running branches of one `||` or `&&`, shared by their completion handlers. Lives on the
// awaiting task's executor; the awaiting coroutine is resumed once every branch has ended.
template <class Handler, class Frame> class BranchRun {
public:
  BranchRun(Handler handler, Frame& frame, Cancelling cancelling)
      : handler_(std::move(handler)), frame_(frame), cancelling_(cancelling) {
    running_.fill(true);
  }

  Frame& frame() { return frame_; }
  asio::cancellation_slot slot(std::size_t branch) { return signals_[branch].slot(); }

  // Hands `type` to every branch still running but `spared`.
  void cancel_running(asio::cancellation_type_t type, std::size_t spared = Frame::COUNT) {
    for (std::size_t branch = 0; branch < Frame::COUNT; ++branch) {
      if (running_[branch] && branch != spared) {
        signals_[branch].emit(type);
      }
    }
  }

  void on_end(std::size_t branch, std::exception_ptr escaped) {
    frame_.order[frame_.ended++] = branch;
    frame_.escaped[branch] = escaped;
    running_[branch] = false;
    if (--left_ == 0) {
      // Nothing of this run is touched after: the awaiting coroutine may end at once.
      asio::dispatch(std::move(handler_));
      return;
    }
    const bool cancels = (cancelling_ == Cancelling::OnSuccess) == !escaped;
    if (cancels && !others_cancelled_) {
      others_cancelled_ = true;
      cancel_running(asio::cancellation_type::all, branch);
    }
  }

private:
  Handler handler_;
  Frame& frame_;
  const Cancelling cancelling_;
  std::array<asio::cancellation_signal, Frame::COUNT> signals_;
  std::array<bool, Frame::COUNT> running_{};
  std::size_t left_ = Frame::COUNT;
  bool others_cancelled_ = false;
};

// Hands each cancellation of the awaiting task to the branches still running.
template <class Run> struct ForwardCancellation {
  explicit ForwardCancellation(std::weak_ptr<Run> run) : run(std::move(run)) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) {
      return;
    }
    if (std::shared_ptr<Run> alive = run.lock()) {
      alive->cancel_running(type);
    }
  }
  std::weak_ptr<Run> run;
};

template <class T, class Executor>
asio::awaitable<std::optional<T>, Executor> spawnable_value(asio::awaitable<T, Executor> body) {
  co_return std::optional<T>(co_await std::move(body));
}

template <std::size_t I, class Run, class Executor, class T>
void start_branch(const Executor& executor, const std::shared_ptr<Run>& run,
                  asio::awaitable<T, Executor> body) {
  auto& value = std::get<I>(run->frame().values);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(
        executor, std::move(body),
        asio::bind_cancellation_slot(run->slot(I), [run, &value](std::exception_ptr escaped) {
          if (!escaped) {
            value.emplace();
          }
          run->on_end(I, escaped);
        }));
  } else if constexpr (std::is_default_constructible_v<T>) {
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(run->slot(I),
                                                [run, &value](std::exception_ptr escaped, T given) {
                                                  if (!escaped) {
                                                    value.emplace(std::move(given));
                                                  }
                                                  run->on_end(I, escaped);
                                                }));
  } else {
    // `co_spawn` hands a value-initialised result with an exception.
    asio::co_spawn(
        executor, spawnable_value(std::move(body)),
        asio::bind_cancellation_slot(
            run->slot(I), [run, &value](std::exception_ptr escaped, std::optional<T> given) {
              if (!escaped) {
                value.emplace(std::move(*given));
              }
              run->on_end(I, escaped);
            }));
  }
}

struct InitiateBranches {
  template <class Handler, class Executor, class Frame>
  void operator()(Handler handler, Executor executor, Frame* frame, Cancelling cancelling,
                  asio::cancellation_type_t recorded) const {
    using Run = BranchRun<Handler, Frame>;
    asio::cancellation_slot awaiting = asio::get_associated_cancellation_slot(handler);
    auto run = std::make_shared<Run>(std::move(handler), *frame, cancelling);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (start_branch<I>(executor, run, std::move(std::get<I>(frame->bodies))), ...);
    }(std::make_index_sequence<Frame::COUNT>());
    if (recorded != asio::cancellation_type::none) {
      // Dispatched as the branches' starts were, so that each has begun its first wait.
      asio::dispatch(executor, [weak = std::weak_ptr<Run>(run), recorded] {
        if (std::shared_ptr<Run> alive = weak.lock()) {
          alive->cancel_running(recorded);
        }
      });
    }
    if (awaiting.is_connected()) {
      awaiting.template emplace<ForwardCancellation<Run>>(std::weak_ptr<Run>(run));
    }
  }
};

// Starts every branch of `frame` on the awaiting task's executor and completes once all have
// ended.
template <class Executor, class... T>
asio::awaitable<void, Executor> run_branches(Branches<Executor, T...>& frame,
                                             Cancelling cancelling) {
  const Executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      InitiateBranches{}, asio::use_awaitable_t<Executor>{}, executor, &frame, cancelling,
      state.cancelled());
}

// The left branch's value as an alternative of `Wide`: a left race's own alternative keeps its
// index.
template <class Wide, std::size_t I = 0, class Narrow> Wide widen_left(Narrow& narrow) {
  if constexpr (IsVariant<Narrow>::value) {
    if constexpr (I + 1 < std::variant_size_v<Narrow>) {
      if (narrow.index() != I) {
        return widen_left<Wide, I + 1>(narrow);
      }
    }
    return Wide(std::in_place_index<I>, std::move(std::get<I>(narrow)));
  } else {
    return Wide(std::in_place_index<0>, std::move(narrow));
  }
}

template <class L, class R, class Executor>
asio::awaitable<RaceResult<L, R>, Executor> race(asio::awaitable<L, Executor> left,
                                                 asio::awaitable<R, Executor> right) {
  using Result = RaceResult<L, R>;
  Branches<Executor, L, R> frame(std::move(left), std::move(right));
  co_await run_branches(frame, Cancelling::OnSuccess);
  const std::size_t first = frame.order[0];
  for (const std::size_t branch : {first, 1 - first}) {
    if (frame.escaped[branch]) {
      continue;
    }
    if (branch == 0) {
      co_return widen_left<Result>(*std::get<0>(frame.values));
    }
    co_return Result(std::in_place_index<std::variant_size_v<Result> - 1>,
                     std::move(*std::get<1>(frame.values)));
  }
  throw asio::multiple_exceptions(frame.escaped[first]);
}

template <class L, class R, class Executor>
asio::awaitable<JoinResult<L, R>, Executor> join(asio::awaitable<L, Executor> left,
                                                 asio::awaitable<R, Executor> right) {
  using Result = JoinResult<L, R>;
  Branches<Executor, L, R> frame(std::move(left), std::move(right));
  co_await run_branches(frame, Cancelling::OnThrow);
  if (frame.escaped[0] && frame.escaped[1]) {
    throw asio::multiple_exceptions(frame.escaped[0]);
  }
  for (const std::exception_ptr& escaped : frame.escaped) {
    if (escaped) {
      std::rethrow_exception(escaped);
    }
  }
  if constexpr (std::is_void_v<Result>) {
    co_return;
  } else if constexpr (std::is_void_v<R>) {
    co_return std::move(*std::get<0>(frame.values));
  } else if constexpr (std::is_void_v<L>) {
    co_return std::move(*std::get<1>(frame.values));
  } else if constexpr (IsTuple<L>::value) {
    co_return std::tuple_cat(std::move(*std::get<0>(frame.values)),
                             std::make_tuple(std::move(*std::get<1>(frame.values))));
  } else {
    co_return Result(std::move(*std::get<0>(frame.values)), std::move(*std::get<1>(frame.values)));
  }
}

} // namespace detail

namespace awaitable_operators {

// Not coroutines: the branches move straight into the race's own frame.
template <class L, class R, class Executor>
boost::asio::awaitable<detail::RaceResult<L, R>, Executor>
operator||(boost::asio::awaitable<L, Executor> left, boost::asio::awaitable<R, Executor> right) {
  return detail::race(std::move(left), std::move(right));
}

template <class L, class R, class Executor>
boost::asio::awaitable<detail::JoinResult<L, R>, Executor>
operator&&(boost::asio::awaitable<L, Executor> left, boost::asio::awaitable<R, Executor> right) {
  return detail::join(std::move(left), std::move(right));
}

} // namespace awaitable_operators

} // namespace quorvel::base
