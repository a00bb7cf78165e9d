/*
 * Turns what each device reported about its update into the label, colour and reason of its row,
 * picks the devices that can be updated now, and sums up the progress of a batch. States are
 * compared as numbers, the index in the status variant, so its order must match the cases here.
 */
#include "quorvel/desktop/updates_page/updates_page.h"

#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>

#include <cmath>
#include <variant>

namespace quorvel::desktop {

namespace {

// The device's own update state as the rows number it: 0 Ready .. 7 Failed; none when it gave
// no answer.
std::optional<std::size_t> answered_state(const mesh::DeviceUpdateRow& row) {
  if (!row.status) {
    return std::nullopt;
  }
  return row.status->value.index();
}

std::string reason_of(const mesh::DeviceUpdateRow& row) {
  if (!row.status) {
    return {};
  }
  if (const auto* cannot = std::get_if<proto::UpdateStatus::Cannot>(&row.status->value)) {
    return kit::make_sentence(cannot->text);
  }
  if (const auto* failed = std::get_if<proto::UpdateStatus::Failed>(&row.status->value)) {
    return kit::make_sentence(failed->text);
  }
  return {};
}

UpdateRowLook unanswered_look(const mesh::DeviceUpdateRow& row, bool pending) {
  // Checked before online: a pending device that gives no answer is shown as restarting, even when
  // it is offline.
  if (pending && row.can_update) {
    return {RESTARTING, kit::ACCENT, std::string(RESTARTING_WHY)};
  }
  if (row.online) {
    const std::string error = row.error.value_or(std::string());
    if (error.starts_with(IT_DOES_NOT_ANSWER)) {
      return {DOES_NOT_ANSWER, kit::AMBER, std::string(TOO_OLD_TO_ANSWER)};
    }
    // An empty error gives an empty reason and does not go through make_sentence.
    return {DOES_NOT_ANSWER, kit::AMBER, error.empty() ? error : kit::make_sentence(error)};
  }
  return {OFFLINE_LABEL, kit::MUTED,
          row.can_update ? std::string(UPDATE_WHEN_BACK) : std::string()};
}

} // namespace

UpdateRowLook update_row_look(const mesh::DeviceUpdateRow& row, bool pending) {
  const std::optional<std::size_t> state = answered_state(row);
  if (!state) {
    return unanswered_look(row, pending);
  }
  // 0 and 6 go on to the comparison below, where can_update comes first: it decides even when the
  // newest version or the device's own is unknown.
  switch (*state) {
  case 1:
    return {CANNOT_UPDATE_ITSELF_LABEL, kit::AMBER, reason_of(row)};
  case 2:
    return {LOOKS_FOR_NEW_VERSION, kit::ACCENT, {}};
  case 3:
    return {DOWNLOADING_LABEL, kit::ACCENT, {}};
  case 4:
    return {ASKS_THE_PERSON, kit::ACCENT, std::string(ASKS_THE_PERSON_WHY)};
  case 5:
    return {INSTALLING_LABEL, kit::ACCENT, std::string(INSTALLING_WHY)};
  case 7:
    return {DID_NOT_WORK, kit::RED, reason_of(row)};
  default:
    break;
  }
  // Ready or Newest: whether there is something newer, and anything to compare with.
  if (row.can_update) {
    return {CAN_BE_UPDATED, kit::AMBER, {}};
  }
  if (!row.newest || row.version.empty()) {
    return {NOTHING_TO_COMPARE, kit::MUTED, {}};
  }
  return {UP_TO_DATE, kit::GREEN, {}};
}

std::vector<std::string> list_updatable_devices(std::span<const mesh::DeviceUpdateRow> rows) {
  std::vector<std::string> keys;
  for (const mesh::DeviceUpdateRow& row : rows) {
    const std::optional<std::size_t> state = answered_state(row);
    // A device that gave no answer is not busy, so it is still listed when it is online and can be
    // updated.
    const bool busy = state && *state >= 1 && *state <= 5;
    if (row.online && row.can_update && !busy) {
      keys.push_back(row.key);
    }
  }
  return keys;
}

std::optional<BatchProgress> batch_progress(std::span<const mesh::DeviceUpdateRow> rows,
                                            const std::set<std::string>& pending,
                                            const std::set<std::string>& batch) {
  if (batch.size() <= 1) {
    return std::nullopt;
  }
  BatchProgress progress;
  progress.total = batch.size();
  for (const std::string& key : batch) {
    // A key no longer pending counts as finished, whatever its row says.
    if (!pending.contains(key)) {
      ++progress.finished;
      progress.arrived += 1;
      continue;
    }
    // Starts full, so a pending device that is installing, gives no answer or has no row counts 1,
    // while Ready and Looking count 0 and a download its percentage. One finished device, one at
    // 50 percent, one installing and one Ready make 1 + 0.5 + 1 + 0 = 2.5 of 4.
    double share = 1;
    for (const mesh::DeviceUpdateRow& row : rows) {
      if (row.key != key) {
        continue;
      }
      const std::optional<std::size_t> state = answered_state(row);
      if (state == 0 || state == 2) {
        share = 0;
      } else if (state == 3) {
        share = std::get<proto::UpdateStatus::Downloading>(row.status->value).percent / 100.0;
      }
      break;
    }
    progress.arrived += share;
  }
  return progress;
}

std::string batch_progress_text(const BatchProgress& progress) {
  // 2.5 of 4 is 62.5, shown as 63. A total of 0 gives 0 and no division by zero.
  const double percent =
      progress.total == 0 ? 0 : 100.0 * progress.arrived / static_cast<double>(progress.total);
  return fmt::format(fmt::runtime(BATCH_PROGRESS), progress.finished, progress.total,
                     static_cast<long long>(std::round(percent)));
}

} // namespace quorvel::desktop
