/*
 * Carries out the e-mail sign-in commands: turning it on or off, showing it, printing its join
 * ticket and sending a test mail. run_email_command picks the path by command type. Commands that
 * need just the store run as one blocking job, which opens the store and calls the carry_out
 * overload for the type. The test mail reads its settings in a blocking job too, then awaits the
 * mail server. Each path opens the machine's seal key before it touches the settings.
 */
#include "quorvel/control/main/email_commands.h"

#include "main/printed_lines.h"

#include "quorvel/control/main/join_ticket_printer.h"
#include "quorvel/control/store/machine_secret_seal.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/node/device_name.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// The e-mail ticket names no network: people who sign up get one of their own.
base::Result<void> print_email_ticket(Store& store, const ControlContext& context) {
  // Without a network the ticket uses the general relays and addresses and carries no rules trust.
  // The missing expiry is never read, since the SignIn kind prints no expiry line.
  return print_join_ticket(store, context.device_key.id(), std::nullopt, mesh::EMAIL_SIGN_IN_KEY,
                           TicketKind::SignIn, std::nullopt);
}

// The command line gives a mail server only with its host, login, password and sender.
EmailConfig settings_of(const EmailSet& set) {
  EmailConfig config;
  // A mail server is taken over only when all four values are there; with one missing, smtp stays
  // empty and check_email_config gets the settings that way.
  if (set.smtp_host && set.smtp_user && set.smtp_password && set.from) {
    config.smtp =
        Smtp{*set.smtp_host, set.smtp_port, *set.smtp_user, *set.smtp_password, *set.from};
  }
  config.allow = set.allow;
  config.open = set.open;
  return config;
}

// The stored settings with the password opened, or EMAIL_NOT_SET_UP while it is off.
base::Result<EmailConfig> read_settings(Store& store, const ControlContext& context) {
  auto seal = MachineSecretSeal::open_key(context.state_dir);
  if (!seal) {
    return seal.error();
  }
  // Two layers: the Result tells whether the read worked, the optional inside it whether e-mail
  // sign-in is set up. Both need a test before the double dereference below.
  auto config = get_email_settings(store, *seal);
  if (!config) {
    return config.error();
  }
  if (!*config) {
    return base::Error(std::string(EMAIL_NOT_SET_UP), base::ErrorKind::NotFound);
  }
  return std::move(**config);
}

// The settings are checked before the key or the store is touched, so a refused configuration
// changes nothing. Both prints come after the write: if one fails, the command returns an error
// although the settings are stored.
base::Result<void> carry_out(Store& store, const ControlContext& context, const EmailSet& set) {
  auto config = check_email_config(settings_of(set));
  if (!config) {
    return config.error();
  }
  auto seal = MachineSecretSeal::open_key(context.state_dir);
  if (!seal) {
    return seal.error();
  }
  if (auto stored = set_email_settings(store, *config, *seal); !stored) {
    return stored;
  }
  if (auto printed = print_lines({std::string(EMAIL_SIGN_IN_ON)}); !printed) {
    return printed;
  }
  return print_email_ticket(store, context);
}

// config holds the password opened, so keep it out of these lines. With open sign-up the allow
// list is not shown, even if it has entries.
std::vector<std::string> shown(const EmailConfig& config) {
  std::vector<std::string> lines;
  if (config.smtp) {
    lines.push_back(fmt::format(EMAIL_SHOW_MAIL_SERVER, config.smtp->host, config.smtp->port,
                                config.smtp->user));
    lines.push_back(fmt::format(EMAIL_SHOW_SENDER, config.smtp->from));
  } else {
    lines.emplace_back(EMAIL_SHOW_NO_MAIL_SERVER);
  }
  lines.push_back(config.open ? fmt::format(EMAIL_SHOW_SIGN_UP, EMAIL_SIGN_UP_ANYONE)
                              : fmt::format(EMAIL_SHOW_SIGN_UP, fmt::join(config.allow, ", ")));
  return lines;
}

// Storing nullopt is what turns sign-in off; read_settings then answers with EMAIL_NOT_SET_UP. The
// write takes the seal even here, so clearing fails too when the key cannot be opened.
base::Result<void> carry_out(Store& store, const ControlContext& context, const EmailClear&) {
  auto seal = MachineSecretSeal::open_key(context.state_dir);
  if (!seal) {
    return seal.error();
  }
  if (auto cleared = set_email_settings(store, std::nullopt, *seal); !cleared) {
    return cleared;
  }
  return print_lines({std::string(EMAIL_SIGN_IN_OFF)});
}

base::Result<void> carry_out(Store& store, const ControlContext& context, const EmailShow&) {
  auto config = read_settings(store, context);
  if (!config) {
    return config.error();
  }
  return print_lines(shown(*config));
}

base::Result<void> carry_out(Store& store, const ControlContext& context, const EmailTicket&) {
  // Refused while e-mail sign-in is off.
  if (auto config = read_settings(store, context); !config) {
    return config.error();
  }
  return print_email_ticket(store, context);
}

// The commands but `test`, which waits for the mail server.
template <class C>
concept StoreEmailCommand = base::OneOf<C, EmailSet, EmailShow, EmailTicket, EmailClear>;

// The opened store lives in this frame until carry_out has returned, and the overload is chosen at
// compile time from the command's type.
base::Result<void> run_on_store(const ControlContext& context,
                                const StoreEmailCommand auto& command) {
  auto opened = open_store(context.db_path);
  if (!opened) {
    return opened.error();
  }
  return carry_out(*opened, context, command);
}

asio::awaitable<base::Result<void>> send_test_mail(const ControlContext& context,
                                                   const EmailTest& test, asio::thread_pool& pool,
                                                   MailDelivery delivery) {
  // The store is opened and closed inside this job, so it is not held while the mail server is
  // awaited. The job refers to context, which must outlive the co_await.
  auto read = [&context]() -> base::Result<EmailConfig> {
    auto opened = open_store(context.db_path);
    if (!opened) {
      return opened.error();
    }
    return read_settings(*opened, context);
  };
  base::Result<EmailConfig> config = co_await base::run_blocking(pool, std::move(read));
  if (!config) {
    co_return config.error();
  }
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  auto sending =
      send_sign_in_code_email(std::move(*config), test.to, std::string(EXAMPLE_SIGN_IN_CODE),
                              mesh::device_name(), pool.get_executor(), std::move(delivery));
  base::Result<void> sent = co_await std::move(sending);
  if (!sent) {
    co_return sent;
  }
  co_return print_lines({fmt::format(EMAIL_TEST_SENT, test.to)});
}

} // namespace

// context and command are held by reference, also inside the blocking job, so the caller must keep
// both alive until this coroutine ends. Just the test branch moves delivery on.
asio::awaitable<base::Result<void>> run_email_command(const ControlContext& context,
                                                      const EmailCommands& command,
                                                      asio::thread_pool& pool,
                                                      MailDelivery delivery) {
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> running =
      std::visit(base::Overloaded{
                     [&](const EmailTest& test) {
                       return send_test_mail(context, test, pool, std::move(delivery));
                     },
                     [&](const StoreEmailCommand auto& on_store) {
                       auto work = [&context, &on_store] {
                         return run_on_store(context, on_store);
                       };
                       return base::run_blocking(pool, std::move(work));
                     },
                 },
                 command);
  co_return co_await std::move(running);
}

} // namespace quorvel::control
