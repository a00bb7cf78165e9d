#pragma once
// How a page runs a background action and learns its outcome: the page keeps an `ActionSlot`
// and hands a share of it to the action; the window reads the slot on each frame and never
// waits on the action.
//
//     page (window thread)    run_action_to_slot(executor, action, slot, repaint)
//     runtime                 the action runs; at its end the slot gets Done or Failed, the
//                             window is asked to repaint, and the action's share is released
//     page, a later frame     slot->outcome()

#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

// The outcome cell of one background action.
class ActionSlot {
public:
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Done {
    // What an action that ends in a text said; empty for the others.
    std::string text;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    // The failure's message and its causes, each after ": ".
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Outcome = std::variant<Running, Done, Failed>;

  // What the action left so far; a copy, safe to read on any thread.
  Outcome outcome() const { return cell_.current().value; }
  void set(Outcome outcome) { cell_.set(std::move(outcome)); }

private:
  base::WatchValue<Outcome> cell_{Running{}};
};

// Asks the window to draw its current page again; called on the runtime's thread.
using RepaintRequest = std::function<void()>;

// Runs `action` as a task on `executor`. When it ends, its outcome goes into `slot` (Done, or
// Failed with the failure's chain of messages), `repaint` is called, and the task lets go of
// `slot`. The slot reads Running until then.
void run_action_to_slot(boost::asio::any_io_executor executor,
                        boost::asio::awaitable<base::Result<void>> action,
                        std::shared_ptr<ActionSlot> slot, RepaintRequest repaint);

// `run_action_to_slot` for an action that ends in a text: Done carries it.
void spawn_action(boost::asio::any_io_executor executor,
                  boost::asio::awaitable<base::Result<std::string>> action,
                  std::shared_ptr<ActionSlot> slot, RepaintRequest repaint);

// The task of a started action, which the page may stop. Copies share the task.
class ActionTask {
public:
  // Asks the action to stop at its next wait; its slot then holds the failure it ended with
  // (kind Cancelled), and the repaint follows as for any end. Nothing once it has ended. Any
  // thread.
  void abort() const;
  bool ended() const;

  // The task's strand, where its cancellation signal is emitted: a signal is not thread-safe.
  struct State {
    explicit State(const boost::asio::any_io_executor& executor)
        : strand(boost::asio::make_strand(executor)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> ended = false;
  };
  explicit ActionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
  std::shared_ptr<State> state_;
};

// A started action: the slot the page keeps and the task, which the page may stop or forget
// (the task runs on).
struct StartedAction {
  std::shared_ptr<ActionSlot> slot;
  ActionTask task;
};

// Runs `action` with a new slot (see `run_action_to_slot`).
StartedAction start_action(boost::asio::any_io_executor executor,
                           boost::asio::awaitable<base::Result<void>> action,
                           RepaintRequest repaint);
// The same for an action that ends in a text.
StartedAction start_action(boost::asio::any_io_executor executor,
                           boost::asio::awaitable<base::Result<std::string>> action,
                           RepaintRequest repaint);

// Puts `started` into a page's slot, aborting the action the slot still held.
void replace_action(std::optional<StartedAction>& slot, StartedAction started);

// Where a page's actions run and how they ask the window for a frame.
struct ActionRunner {
  boost::asio::any_io_executor executor;
  RepaintRequest repaint;
};

} // namespace quorvel::desktop
