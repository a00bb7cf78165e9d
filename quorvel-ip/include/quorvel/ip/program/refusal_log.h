#pragma once
// The log lines of callers turned away, at most one per account a minute (base::RefusalWindows):
// the first at once, the others of that minute counted and written when it ends, the latest of
// them with the count. Without it an account that calls again and again would roll the log
// over within seconds and push out its history.

#include "quorvel/ip/program/account_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/refusal_windows.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::ip {

class RefusalLog {
public:
  // Lines go to `target` at INFO; a minute's count is written by a task on `executor`, waiting
  // on `clock`, which outlives the log and its tasks.
  RefusalLog(boost::asio::any_io_executor executor, base::Clock& clock, std::string target);

  // A caller of `account` was turned away with `text`.
  void note(AccountId account, std::string text, std::vector<base::log::Field> fields = {});

private:
  struct Line {
    std::string text;
    std::vector<base::log::Field> fields;
  };
  struct State {
    std::string target;
    std::mutex mu;
    // Guarded by mu.
    base::RefusalWindows<AccountId, Line> windows;
  };
  static void write_due(State& state, base::Clock::time_point now);

  boost::asio::any_io_executor executor_;
  base::Clock& clock_;
  std::shared_ptr<State> state_;
};

} // namespace quorvel::ip
