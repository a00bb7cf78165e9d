/*
 * Runs a serial port on two threads, one that turns what the port gives into events and one that
 * carries out commands in the order they come. The threads share the port, two bounded channels
 * and a stop flag. Waits on the channels, and the limits given to reads and writes, are kept short
 * so that the flag is looked at again and again. Destroying the SerialDeviceChannels object sets
 * the flag, shuts the channels and then joins both threads.
 */
#include "quorvel/mesh/serial_port/serial_device_pump.h"

#include "quorvel/sys/thread_name.h"

#include "quorvel/base/log.h"

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <exception>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

const base::log::Logger& serial_logger() {
  static const base::log::Logger logger{"quorvel_mesh::serial"};
  return logger;
}

// Each thread gets its own copy, so the port, channels and flag stay alive while either thread
// still uses them.
struct Pumped {
  std::shared_ptr<SerialPortHandle> port;
  std::shared_ptr<SerialEventChannel> events;
  std::shared_ptr<SerialCommandChannel> commands;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Waits for a channel operation unless the session lets go first: an operation that slipped in
// between the session's cancel and close would otherwise wait for ever. False when let go.
template <typename T>
bool wait_unless_stopped(const Pumped& pumped, const std::future<T>& pending) {
  while (pending.wait_for(SERIAL_PUMP_IO_LIMIT) != std::future_status::ready) {
    if (pumped.stop->load()) {
      return false;
    }
  }
  return true;
}

// False once the session has let the port go.
bool send_event(const Pumped& pumped, SerialEvent event) {
  if (pumped.stop->load()) {
    return false;
  }
  // The send completes once the channel has a free slot, so a slow receiver holds the reader back
  // instead of letting events pile up.
  std::future<void> sent =
      pumped.events->async_send(error_code{}, std::move(event), asio::use_future);
  if (!wait_unless_stopped(pumped, sent)) {
    return false;
  }
  try {
    // A send ended by a cancelled or closed channel throws here, which counts as the session
    // having let go.
    sent.get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the place of a signals reading when line reports are off, so that the poll can treat both
// cases as one failed Result.
base::Result<SerialSignals> no_line_report() {
  return base::Error("line reports are off", base::ErrorKind::Unsupported);
}

void read_port(Pumped pumped, SerialPumpOptions options) {
  sys::name_current_thread("serial-read");
  std::vector<std::uint8_t> buffer(SERIAL_PUMP_READ_BYTES);
  // Empty until the first reading, so the first signals are reported even when no line is set.
  std::optional<SerialSignals> reported;
  // The speed the port was pumped at is known to the session already.
  std::optional<std::uint32_t> speed;
  // Seeding the speed keeps the starting value from being reported as a change. If this query
  // fails, the first usable reading in the loop is reported.
  if (options.speed_reports) {
    if (auto now = pumped.port->speed(); now) {
      speed = *now;
    }
  }
  auto next_poll = std::chrono::steady_clock::now();
  // A failed read sends Failed and clears this, so that Stopped does not follow it.
  bool stopped = true;
  while (!pumped.stop->load()) {
    // Polling happens between reads, so a reading can come later than SERIAL_LINE_POLL by as long
    // as one read takes.
    if ((options.line_reports || options.speed_reports) &&
        std::chrono::steady_clock::now() >= next_poll) {
      next_poll = std::chrono::steady_clock::now() + SERIAL_LINE_POLL;
      // A port without modem lines has nothing to report.
      if (auto now = options.line_reports ? pumped.port->signals() : no_line_report();
          now && (!reported || *now != *reported)) {
        reported = *now;
        if (!send_event(pumped, {SerialEvent::Signals{*now}})) {
          break;
        }
      }
      if (options.speed_reports) {
        // Zero means that the speed is not known and is not passed on as a change.
        if (auto now = pumped.port->speed(); now && *now != 0 && speed != *now) {
          speed = *now;
          if (!send_event(pumped, {SerialEvent::Speed{*now}})) {
            break;
          }
        }
      }
    }
    base::Result<std::size_t> got = pumped.port->read(buffer, SERIAL_PUMP_IO_LIMIT);
    if (!got) {
      (void)send_event(pumped, {SerialEvent::Failed{got.error().chain_text()}});
      stopped = false;
      break;
    }
    // Zero bytes means a quiet port and sends nothing. Data is copied out of the buffer, which the
    // next read overwrites.
    if (*got > 0 &&
        !send_event(pumped, {SerialEvent::Data{base::Bytes(
                                buffer.begin(), buffer.begin() + static_cast<long>(*got))}})) {
      break;
    }
  }
  if (stopped) {
    (void)send_event(pumped, {SerialEvent::Stopped{}});
  }
}

// Writes all of `bytes` unless the session lets go first or the port fails; a port that takes
// nothing for SERIAL_WRITE_PATIENCE loses the rest, unless writes are patient.
base::Result<void> apply(const Pumped& pumped, const SerialCommand::Data& data, bool patient) {
  const std::span<const std::uint8_t> bytes(data.bytes);
  std::size_t done = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (done < bytes.size() && !pumped.stop->load()) {
    // The port may take only part of the bytes, so each try starts at the first one not yet
    // written.
    base::Result<std::size_t> put = pumped.port->write(bytes.subspan(done), SERIAL_PUMP_IO_LIMIT);
    if (!put) {
      // These two kinds mean that the port took nothing for now; the patience check below decides
      // whether to go on.
      if (!put.error().is(base::ErrorKind::TimedOut) &&
          !put.error().is(base::ErrorKind::WouldBlock)) {
        return std::move(put.error());
      }
    } else if (*put > 0) {
      done += *put;
      // Any progress restarts the clock, so a slow port that still takes a byte now and then does
      // not lose data.
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (!patient && std::chrono::steady_clock::now() - last_progress > SERIAL_WRITE_PATIENCE) {
      // Giving up counts as success, so the writer goes on to the next command.
      return base::ok();
    }
  }
  (void)pumped.port->flush();
  return base::ok();
}

// Unusual values are replaced instead of refused: data bits of 0 or 9 become 8, and stop bits of 0
// become 1. The speed is passed on as it came.
base::Result<void> apply(const Pumped& pumped, const SerialCommand::Settings& settings, bool) {
  proto::SerialSettings taken = settings.settings;
  if (taken.data_bits < 5 || taken.data_bits > 7) {
    taken.data_bits = 8;
  }
  if (taken.stop_bits != 2) {
    taken.stop_bits = 1;
  }
  return pumped.port->apply_settings(taken);
}

// Failures to set a line are ignored, so a port without modem lines does not end the writer.
base::Result<void> apply(const Pumped& pumped, const SerialCommand::Lines& lines, bool) {
  (void)pumped.port->set_dtr(lines.dtr);
  (void)pumped.port->set_rts(lines.rts);
  return base::ok();
}

base::Result<void> apply(const Pumped& pumped, const SerialCommand::Break& line_break, bool) {
  (void)pumped.port->set_break(line_break.on);
  return base::ok();
}

void write_port(Pumped pumped, bool patient) {
  sys::name_current_thread("serial-write");
  while (!pumped.stop->load()) {
    std::future<SerialCommand> received = pumped.commands->async_receive(asio::use_future);
    if (!wait_unless_stopped(pumped, received)) {
      break;
    }
    SerialCommand command;
    try {
      command = received.get();
    } catch (const std::exception&) {
      break;
    }
    // A command taken after the session let go is not carried out.
    if (pumped.stop->load()) {
      break;
    }
    // The type of the command picks the apply overload. The overloads take the same arguments,
    // used or not, so that this one call fits them all.
    base::Result<void> done =
        std::visit([&pumped, patient](const auto& part) { return apply(pumped, part, patient); },
                   command.value);
    if (done) {
      continue;
    }
    // A refused setting is logged and the writer goes on. Any other failure is sent as an event
    // and ends this thread.
    if (done.error().is(base::ErrorKind::InvalidInput)) {
      serial_logger().info(fmt::runtime(SERIAL_SETTINGS_NOT_TAKEN), done.error().chain_text());
      continue;
    }
    (void)send_event(pumped, {SerialEvent::Failed{done.error().chain_text()}});
    break;
  }
}

} // namespace

// The order matters: the flag is set first, so that a thread woken by the cancel sees it, and the
// joins come last. A std::thread destroyed while joinable would end the program. The null and
// joinable checks allow for an object that holds nothing.
SerialDeviceChannels::~SerialDeviceChannels() {
  if (stop_) {
    stop_->store(true);
  }
  // Cancel wakes a thread that waits for a free slot; close refuses what comes later.
  if (events_) {
    events_->cancel();
    events_->close();
  }
  if (commands_) {
    commands_->cancel();
    commands_->close();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  if (writer_.joinable()) {
    writer_.join();
  }
}

SerialDeviceChannels pump_serial_device_stream(std::shared_ptr<SerialPortHandle> port,
                                               SerialPumpOptions options,
                                               const asio::any_io_executor& executor) {
  Pumped pumped{std::move(port), std::make_shared<SerialEventChannel>(executor, SERIAL_PUMP_SLOTS),
                std::make_shared<SerialCommandChannel>(executor, SERIAL_PUMP_SLOTS),
                std::make_shared<std::atomic<bool>>(false)};
  // std::thread copies its arguments, so `pumped` can still be used for the returned object.
  std::thread reader(read_port, pumped, options);
  std::thread writer(write_port, pumped, options.patient_writes);
  return SerialDeviceChannels(pumped.events, pumped.commands, pumped.stop, std::move(reader),
                              std::move(writer));
}

} // namespace quorvel::mesh
