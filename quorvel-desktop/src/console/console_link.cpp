#include "quorvel/desktop/console/console_link.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/web_browser.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel::desktop::console {
namespace {

const base::log::Logger& console_log() {
  static const base::log::Logger logger{std::string(LOG_TARGET)};
  return logger;
}

template <class T> void abort_slot(ConsoleSlot<T>& slot) {
  if (slot) {
    slot->task.abort();
    slot.reset();
  }
}

template <class T> void start_into(ConsoleSlot<T>& slot, StartedTypedAction<T> started) {
  replace_typed_action(slot, std::move(started));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void push_error(ConsoleWorld& world, std::string_view text) {
  world.toasts.push_failure(kit::make_sentence(text));
}

bool site_known(const ConsoleLink& link) {
  return !std::holds_alternative<SiteUnknown>(link.site);
}

// The `Opened` console that is still trusted for wishes at `now`.
Opened* trusted_console(ConsoleLink& link, Instant now) {
  auto* opened = std::get_if<Opened>(&link.own);
  return opened != nullptr && now - opened->opened_at < CONSOLE_LIFE ? opened : nullptr;
}

void reset_for(ConsoleLink& link, std::optional<ConsoleIds> ids) {
  abort_slot(link.refresh);
  abort_slot(link.open);
  abort_slot(link.end);
  abort_slot(link.poll);
  abort_slot(link.describe);
  abort_slot(link.yes);
  abort_slot(link.no);
  link.file.reset();
  link.site = SiteUnknown{};
  link.open_on_site.reset();
  link.refresh_error.reset();
  link.own = NotOpened{};
  link.other_address.reset();
  link.pending_wish.reset();
  link.tickets.reset();
  link.last_refresh.reset();
  link.last_poll.reset();
  link.describe_started.reset();
  link.ids = ids;
}

void take_yes(ConsoleLink& link, ConsoleWorld& world) {
  std::optional<base::Result<YesOutcome>> taken = take_typed_outcome(link.yes);
  if (!taken) {
    return;
  }
  if (!*taken) {
    push_error(world, taken->error().chain_text());
    return;
  }
  YesOutcome& yes = **taken;
  if (!yes.outcome.failure) {
    world.toasts.push_success(fmt::format(fmt::runtime(DONE_TOAST), yes.outcome.done));
  } else {
    std::string text = yes.outcome.done + " " + *yes.outcome.failure;
    const auto first = text.find_first_not_of(" \t\n");
    const auto last = text.find_last_not_of(" \t\n");
    world.toasts.push_failure(first == std::string::npos ? std::string()
                                                         : text.substr(first, last - first + 1));
  }
  if (yes.not_told) {
    push_error(world, fmt::format(fmt::runtime(WEBSITE_NOT_TOLD), *yes.not_told));
  }
  if (!yes.outcome.tickets.empty()) {
    link.tickets = std::move(yes.outcome.tickets);
    link.attention = true;
  }
}

// The console this app opened, after the website reported `open`.
OwnConsole advance_own(const OwnConsole& own, const std::optional<proto::OpenConsole>& open,
                       Instant now) {
  return std::visit(base::Overloaded{
                        [](const NotOpened&) -> OwnConsole { return NotOpened{}; },
                        [&](const LinkPending& pending) -> OwnConsole {
                          if (open && (!pending.prior || *pending.prior != *open)) {
                            return Opened{open->from, open->since_ms, {}, now, 0};
                          }
                          if (now < pending.deadline) {
                            return pending;
                          }
                          return NotOpened{};
                        },
                        [&](const Opened& opened) -> OwnConsole {
                          if (!open || now - opened.opened_at >= CONSOLE_LIFE ||
                              open->since_ms != opened.since_ms || open->from != opened.from) {
                            return NotOpened{};
                          }
                          return opened;
                        },
                    },
                    own);
}

void take_refresh(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  std::optional<base::Result<mesh::ConsoleState>> taken = take_typed_outcome(link.refresh);
  if (!taken) {
    return;
  }
  if (!*taken) {
    link.refresh_error = taken->error().chain_text();
    return;
  }
  mesh::ConsoleState& state = **taken;
  // The first answer after a reset is what was there already, not news.
  if (state.open && site_known(link) && state.open != link.open_on_site) {
    world.toasts.push_success(fmt::format(fmt::runtime(CONSOLE_OPEN_FROM), state.open->from));
  }
  link.own = advance_own(link.own, state.open, now);
  if (state.site) {
    link.site = SiteAddress{std::move(*state.site)};
  } else {
    link.site = NoWebsite{};
  }
  link.open_on_site = std::move(state.open);
  link.refresh_error.reset();
}

void take_open(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  std::optional<base::Result<OpenedLink>> taken = take_typed_outcome(link.open);
  if (!taken) {
    return;
  }
  if (!*taken) {
    push_error(world, taken->error().chain_text());
    return;
  }
  link.own = LinkPending{std::move((*taken)->prior), now + LINK_VALIDITY};
  link.file.reset();
  base::Result<std::filesystem::path> written =
      write_console_file(world.state_folder, (*taken)->link);
  if (!written) {
    push_error(world, written.error().chain_text());
    return;
  }
  if (base::Result<void> started = world.starts.open_browser(*written); !started) {
    remove_quietly(*written);
    push_error(world, std::move(started).error().context("{}", NO_BROWSER_OPENED).chain_text());
    return;
  }
  link.file.emplace(std::move(*written), now + CONSOLE_FILE_LIFE);
}

void take_end(ConsoleLink& link, ConsoleWorld& world) {
  std::optional<base::Result<void>> taken = take_typed_outcome(link.end);
  if (!taken) {
    return;
  }
  if (!*taken) {
    push_error(world, taken->error().chain_text());
    return;
  }
  link.file.reset();
  if (site_known(link)) {
    link.open_on_site.reset();
  }
  abort_slot(link.refresh);
  link.last_refresh.reset();
  world.toasts.push_success(std::string(CONSOLE_HAS_ENDED));
}

void keep_file(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  if (!link.file) {
    return;
  }
  if (now >= link.file->remove_at()) {
    link.file.reset();
  } else {
    world.repaint_in(link.file->remove_at() - now);
  }
}

void schedule_refresh(ConsoleLink& link, const ConsoleFrame& frame, ConsoleWorld& world) {
  std::optional<std::chrono::steady_clock::duration> interval;
  if (link.file || !std::holds_alternative<NotOpened>(link.own) ||
      (site_known(link) && link.open_on_site)) {
    interval = BUSY_REFRESH;
  } else if (link.page_frame && *link.page_frame + 1 >= frame.frame) {
    interval = PAGE_REFRESH;
  }
  const bool due = !link.last_refresh || (interval && frame.now - *link.last_refresh >= *interval);
  if (frame.connected && !link.refresh && due) {
    start_into(link.refresh, world.starts.refresh());
    link.last_refresh = frame.now;
  }
  if (interval) {
    world.repaint_in(*interval);
  }
}

void take_poll(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  std::optional<base::Result<std::optional<proto::AskedWish>>> taken =
      take_typed_outcome(link.poll);
  if (!taken) {
    return;
  }
  if (!*taken) {
    console_log().debug(
        "{}", fmt::format(fmt::runtime(NO_WISH_FROM_WEBSITE), taken->error().chain_text()));
    return;
  }
  if (!**taken) {
    return;
  }
  proto::AskedWish& wish = ***taken;
  Opened* opened = trusted_console(link, now);
  if (opened == nullptr ||
      std::find(opened->seen.begin(), opened->seen.end(), wish.id) != opened->seen.end()) {
    return;
  }
  opened->seen.push_back(wish.id);
  link.describe_started = now;
  if (link.tools) {
    start_into(link.describe, world.starts.describe(std::move(wish), *link.tools));
  }
}

void take_describe(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  std::optional<base::Result<DescribedWish>> taken = take_typed_outcome(link.describe);
  if (!taken) {
    return;
  }
  if (!*taken) {
    push_error(world, taken->error().chain_text());
    return;
  }
  link.pending_wish =
      PendingWish{std::move(**taken), link.describe_started.value_or(now), std::nullopt};
  link.describe_started.reset();
  link.attention = true;
}

void take_no(ConsoleLink& link, ConsoleWorld& world) {
  std::optional<base::Result<bool>> taken = take_typed_outcome(link.no);
  if (!taken) {
    return;
  }
  if (!*taken) {
    push_error(world, taken->error().chain_text());
    return;
  }
  if (**taken) {
    abort_slot(link.refresh);
    link.last_refresh.reset();
    world.toasts.push_success(std::string(CONSOLE_HAS_ENDED));
  } else {
    world.toasts.push_success(std::string(NOTHING_WAS_CHANGED));
  }
}

void keep_answer_time(ConsoleLink& link, Instant now, ConsoleWorld& world) {
  if (!link.pending_wish || now - link.pending_wish->arrived_at < ANSWER_TIME) {
    return;
  }
  link.pending_wish.reset();
  if (auto* opened = std::get_if<Opened>(&link.own)) {
    ++opened->no_in_a_row;
    if (opened->no_in_a_row >= UNANSWERED_LIMIT) {
      link.own = NotOpened{};
      world.toasts.push_success(fmt::format(fmt::runtime(UNANSWERED_ENDS_IT), UNANSWERED_LIMIT));
      end_console(link, world);
      return;
    }
  }
  world.toasts.push_success(std::string(NOT_ANSWERED_IN_TIME));
}

void keep_own_console(ConsoleLink& link, const ConsoleFrame& frame, ConsoleWorld& world) {
  if (Opened* opened = trusted_console(link, frame.now)) {
    const bool busy = link.poll || link.describe || link.pending_wish || link.no || link.yes;
    const bool due = !link.last_poll || frame.now - *link.last_poll >= WISH_POLL;
    if (!busy && frame.connected && link.tools && due) {
      start_into(link.poll, world.starts.poll(opened->seen));
      link.last_poll = frame.now;
    }
    world.repaint_in(WISH_POLL);
    return;
  }
  abort_slot(link.poll);
  abort_slot(link.describe);
  link.describe_started.reset();
  if (link.pending_wish) {
    link.pending_wish.reset();
    world.toasts.push_success(std::string(CONSOLE_ENDED_NOTHING_CHANGED));
  }
}

} // namespace

ConsoleFile::~ConsoleFile() {
  if (!path_.empty()) {
    remove_quietly(path_);
  }
}

ConsoleFile::ConsoleFile(ConsoleFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), remove_at_(other.remove_at_) {}

ConsoleFile& ConsoleFile::operator=(ConsoleFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      remove_quietly(path_);
    }
    path_ = std::exchange(other.path_, {});
    remove_at_ = other.remove_at_;
  }
  return *this;
}

void ConsoleWorld::repaint_in(std::chrono::steady_clock::duration delay) {
  if (!repaint_after || delay < *repaint_after) {
    repaint_after = delay;
  }
}

ConsoleStarts console_starts(ActionRunner runner, RulesAskerMaker asker) {
  return ConsoleStarts{
      .refresh =
          [runner, asker] {
            return start_typed_action(runner.executor, refresh_console_state(asker),
                                      runner.repaint);
          },
      .open =
          [runner, asker](std::string address) {
            return start_typed_action(runner.executor, open_console_link(asker, std::move(address)),
                                      runner.repaint);
          },
      .end =
          [runner, asker] {
            return start_typed_action(runner.executor, end_website_console(asker), runner.repaint);
          },
      .poll =
          [runner, asker](std::vector<std::uint64_t> seen) {
            return start_typed_action(runner.executor, poll_website_wish(asker, std::move(seen)),
                                      runner.repaint);
          },
      .describe =
          [runner](proto::AskedWish wish, WishTools tools) {
            return start_typed_action(
                runner.executor, describe_wish(std::move(tools), std::move(wish)), runner.repaint);
          },
      .yes =
          [runner](proto::AskedWish wish, mesh::WishPlan shown, WishTools tools) {
            return start_typed_action(
                runner.executor,
                answer_wish_yes(std::move(tools), std::move(wish), std::move(shown)),
                runner.repaint);
          },
      .no =
          [runner, asker](std::uint64_t wish, bool end) {
            return start_typed_action(runner.executor, answer_wish_no(asker, wish, end),
                                      runner.repaint);
          },
      .open_browser =
          [](const std::filesystem::path& file) { return sys::open_in_web_browser(file.string()); },
  };
}

void update_console_link(ConsoleLink& link, const ConsoleFrame& frame, ConsoleWorld& world) {
  if (frame.ids != link.ids) {
    reset_for(link, frame.ids);
  }
  link.tools = frame.tools;
  take_yes(link, world);
  if (!link.ids) {
    return;
  }
  take_refresh(link, frame.now, world);
  take_open(link, frame.now, world);
  take_end(link, world);
  keep_file(link, frame.now, world);
  schedule_refresh(link, frame, world);
  take_poll(link, frame.now, world);
  take_describe(link, frame.now, world);
  take_no(link, world);
  keep_answer_time(link, frame.now, world);
  keep_own_console(link, frame, world);
}

void open_console(ConsoleLink& link, ConsoleWorld& world, const std::string& address) {
  if (!link.ids) {
    return;
  }
  if (base::Result<void> saved =
          set_website_link(world.preferences, link.ids->control.to_string(), address);
      !saved) {
    world.toasts.push_failure(saved.error().chain_text());
    return;
  }
  start_into(link.open, world.starts.open(address));
}

void end_console(ConsoleLink& link, ConsoleWorld& world) {
  link.own = NotOpened{};
  if (link.ids) {
    start_into(link.end, world.starts.end());
  }
}

bool website_is_for_control(const ConsoleLink& link, std::string_view control) {
  return link.ids && link.ids->control.to_string() == control;
}

std::string console_file_text(std::string_view link) {
  std::string text(CONSOLE_FILE_BEFORE_LINK);
  text += link;
  text += CONSOLE_FILE_AFTER_LINK;
  return text;
}

base::Result<std::filesystem::path> write_console_file(const std::filesystem::path& folder,
                                                       std::string_view link) {
  const std::filesystem::path path = folder / CONSOLE_FILE_NAME;
  remove_quietly(path);
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    return base::error_from_code(made).context("creating {}", folder.string());
  }
  // The link's secret opens the console: a new file, for this account's eyes only.
  const std::string text = console_file_text(link);
  if (base::Result<void> written =
          sys::write_new_file(path, base::as_bytes(text), sys::FileSecrecy::Secret);
      !written) {
    return std::move(written.error());
  }
  return path;
}

void remove_stale_console_file(const std::filesystem::path& folder) {
  remove_quietly(folder / CONSOLE_FILE_NAME);
}

} // namespace quorvel::desktop::console
