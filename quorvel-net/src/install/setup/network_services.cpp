/*
 * Installs, reports on and removes two services: NET_SERVICE, and NETWORK_SERVICE, which depends
 * on it and runs under an account of its own. An install settles the owner, secures the state
 * folder, places the programs, drops what a different member left, and then creates and starts the
 * services. It stops at the first failure and does not take back the steps already done, so a
 * later install has to cope with a half-finished one. Two text records in the net state folder
 * carry the person's name from one run to the next: MEMBER_OF_FILE is written before the services
 * are created, OWNER_FILE after both have started.
 */
#include "quorvel/net/install/setup/network_services.h"

#include "quorvel/net/install/places/folder_securing.h"
#include "quorvel/net/install/programs/program_placing.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvel::net {
namespace fs = std::filesystem;
using base::Result;

namespace {

Result<void> write_record(const fs::path& folder, std::string_view name, std::string_view value) {
  return sys::write_state_file(folder / name, base::as_bytes(value), sys::FileSecrecy::Plain);
}

// The network service's account, made the first time.
Result<AccountId> network_account(const InstallerHost& host) {
  // Looking first lets a repeated install reuse the account instead of failing on a second
  // useradd.
  if (auto uid = host.accounts.uid_of(NETWORK_ACCOUNT)) {
    return *uid;
  }
  auto added = host.runner.run({std::string(USERADD_PROGRAM),
                                {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                 std::string(NETWORK_ACCOUNT)}});
  if (!added) {
    return added.error();
  }
  // The system picks the uid, so it has to be looked up again. A run that reports success but
  // leaves no account ends as NotFound.
  if (auto uid = host.accounts.uid_of(NETWORK_ACCOUNT)) {
    return *uid;
  }
  return base::Error(fmt::format(NO_SERVICE_ACCOUNT, NETWORK_ACCOUNT), base::ErrorKind::NotFound);
}

// The order matters: the services are stopped before their folder and definitions change, and the
// account must exist before the folder is secured for it and before its uid goes into the
// arguments of NET_SERVICE.
Result<void> create_network_services(const ServicePrograms& programs,
                                     const std::optional<std::string>& owner,
                                     const InstallerHost& host) {
  if (auto stopped = stop_services(host.units, {NETWORK_SERVICE, NET_SERVICE}); !stopped) {
    return stopped;
  }
  auto account = network_account(host);
  if (!account) {
    return account.error();
  }
  // The uid goes along because NETWORK_SERVICE runs under this account and keeps its state in this
  // folder.
  if (auto secured = secure_state_folder(host.places.network_state, sys::FolderGuardMode::Replace,
                                         host.warn, *account);
      !secured) {
    return secured;
  }
  if (auto created =
          create_or_update_service(host.units, net_service_definition(programs.net, *account));
      !created) {
    return created;
  }
  if (auto created = create_or_update_service(
          host.units,
          network_service_definition(programs.network, host.places.network_state, owner));
      !created) {
    return created;
  }
  // NETWORK_SERVICE names this service as its dependency, so this one is started first, and a
  // failure here is reported under its own context.
  if (auto started = start_service(host.units, NET_SERVICE); !started) {
    return std::move(started).context("{}", STARTING_ADAPTER_SERVICE);
  }
  if (auto started = start_service(host.units, NETWORK_SERVICE); !started) {
    return std::move(started).context("{}", STARTING_NETWORK_SERVICE);
  }
  return {};
}

// Forgets the membership of the person before, when `owner` is somebody else. Gives whether
// it did.
Result<bool> forget_other_membership(const std::optional<std::string>& owner,
                                     const InstallerHost& host) {
  const auto member = read_record(host.places.net_state, MEMBER_OF_FILE);
  // With no owner settled nobody takes the membership over, so it is kept as it is.
  if (!owner || !member || member->empty() || *member == *owner) {
    return false;
  }
  // The services go before the folder, so that neither is still using the state while it is
  // deleted. The member record goes last: if an earlier step fails, it still names the former
  // member and the next install tries the whole removal again.
  if (is_service_installed(host.units, NET_SERVICE)) {
    if (auto removed = remove_services(host.units, {NETWORK_SERVICE, NET_SERVICE}); !removed) {
      return removed.error();
    }
  }
  if (auto removed = remove_folder_if_present(host.places.network_state); !removed) {
    return removed.error();
  }
  std::error_code code;
  // Removing a file that is already gone gives false with no error set, so false alone is not a
  // failure.
  if (!fs::remove(host.places.net_state / MEMBER_OF_FILE, code) && code) {
    return base::error_from_code(code).context("{}", FORGETTING_MEMBERSHIP);
  }
  return true;
}

} // namespace

// A record that is missing or cannot be read gives nothing, while an empty file gives an empty
// string, which callers test for separately. Trimming lets a name saved with a line break at its
// end still compare equal to the account name.
std::optional<std::string> read_record(const fs::path& folder, std::string_view name) {
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::string(proto::trim_white_space(text.str()));
}

// The uid is passed as decimal text in two places: for uid 990 the arguments hold "--allow 990"
// and "--service-user 990". A uid that changes therefore needs the definition to be written again.
sys::ServiceDefinition net_service_definition(const fs::path& program, AccountId network_account) {
  const std::string account = std::to_string(network_account);
  return {.name = std::string(NET_SERVICE),
          .description = std::string(NET_SERVICE_TITLE),
          .program = program,
          .arguments = {"run", "--service", "--log-file", "--allow", account, "--service-user",
                        account},
          .start_limit_interval = RESTART_COUNT_WINDOW};
}

sys::ServiceDefinition network_service_definition(const fs::path& program,
                                                  const fs::path& state_folder,
                                                  const std::optional<std::string>& owner) {
  sys::ServiceDefinition service{
      .name = std::string(NETWORK_SERVICE),
      .description = std::string(NETWORK_SERVICE_TITLE),
      .program = program,
      .arguments = {"--service", "--log-file", "--state-dir", state_folder.string()},
      .account = std::string(NETWORK_ACCOUNT),
      .dependencies = {std::string(NET_SERVICE)},
      // Its resolver answers on port 53.
      .capabilities = {"CAP_NET_BIND_SERVICE"},
      .no_new_privileges = true,
      .start_limit_interval = RESTART_COUNT_WINDOW,
      // Each caller of its pipe holds a descriptor besides its sockets to peers and resolvers.
      .open_files = NETWORK_SERVICE_OPEN_FILES};
  // Without an owner the service starts with no --allow argument at all. Here it takes the owner's
  // text as it is, unlike the uid in the other definition.
  if (owner) {
    service.arguments.insert(service.arguments.end(), {"--allow", *owner});
  }
  return service;
}

Result<std::string> install_network_service(const std::optional<std::string>& given,
                                            const InstallerHost& host) {
  std::optional<std::string> owner = given;
  // The owner given wins, then the person running the installer, then the one recorded by an
  // earlier install. If none is found the install goes on without an owner and writes neither
  // record.
  if (!owner) {
    owner = caller_person(host.accounts);
  }
  if (!owner) {
    owner = read_record(host.places.net_state, OWNER_FILE);
  }
  // This covers a recorded name as well, so a record of an account that is no longer valid stops
  // the install before anything on the system has changed.
  if (owner && !person_account(*owner, host.accounts)) {
    return base::Error(fmt::format(NOT_A_USER, *owner), base::ErrorKind::InvalidInput);
  }
  if (auto secured =
          secure_state_folder(host.places.net_state, sys::FolderGuardMode::Replace, host.warn);
      !secured) {
    return std::move(secured).context("{}", NEEDS_ADMINISTRATOR).error();
  }
  auto programs = place_programs(host.own_program, host.places, host.units);
  if (!programs) {
    return programs.error();
  }
  // This compares the old member record with the new owner, so it must run before that record is
  // overwritten below.
  auto forgot = forget_other_membership(owner, host);
  if (!forgot) {
    return forgot.error();
  }
  if (owner) {
    // Saved before the services are created: if that fails, the record already names the person
    // whose state may be in the folder, and an install for somebody else will clear it.
    if (auto saved = write_record(host.places.net_state, MEMBER_OF_FILE, *owner); !saved) {
      return std::move(saved).context("{}", SAVING_MEMBERSHIP).error();
    }
  }
  if (auto created = create_network_services(*programs, owner, host); !created) {
    return created.error();
  }
  if (owner) {
    // Written last, so a failed creation or start leaves the former owner record as it was.
    if (auto saved = write_record(host.places.net_state, OWNER_FILE, *owner); !saved) {
      return std::move(saved).context("{}", SAVING_OWNER).error();
    }
  }
  std::string answer(NETWORK_SET_UP);
  if (*forgot) {
    answer += '\n';
    answer += MEMBERSHIP_FORGOTTEN;
  }
  return answer;
}

Result<void> set_up_for_caller(std::string_view account, const InstallerHost& host) {
  const auto uid = person_account(account, host.accounts);
  if (!uid) {
    return base::Error(fmt::format(NOT_A_USER, account), base::ErrorKind::InvalidInput);
  }
  // Either record naming somebody else is enough to refuse; one that is missing or empty does not
  // stand in the way. This is stricter than install_network_service, which replaces the former
  // member.
  for (std::string_view record : {OWNER_FILE, MEMBER_OF_FILE}) {
    const auto named = read_record(host.places.net_state, record);
    if (named && !named->empty() && *named != account) {
      return base::Error(std::string(ANOTHER_PERSON_SET_UP), base::ErrorKind::PermissionDenied);
    }
  }
  auto administrator = is_administrator(*uid, host.accounts);
  if (!administrator) {
    return administrator.error();
  }
  if (!*administrator) {
    return base::Error(std::string(ONLY_ADMINISTRATORS), base::ErrorKind::PermissionDenied);
  }
  auto installed = install_network_service(std::string(account), host);
  if (!installed) {
    return installed.error();
  }
  return {};
}

// Without `purge` the member record, the network state and the account stay, so a later install
// for the same person finds them again. With it the cleaning goes on even when the service is not
// installed, which lets an interrupted purge be repeated.
Result<std::string> uninstall_network_service(bool purge, const InstallerHost& host) {
  if (is_service_installed(host.units, NET_SERVICE)) {
    if (auto removed = remove_services(host.units, {NETWORK_SERVICE, NET_SERVICE}); !removed) {
      return removed.error();
    }
    // HELPER_SERVICE counts as a user of the program folder, so the folder stays while that
    // service is installed.
    if (!is_service_installed(host.units, HELPER_SERVICE)) {
      remove_program_folder(host.own_program, host.places);
    }
  } else if (!purge) {
    return std::string(NETWORK_NOT_SET_UP);
  }
  std::error_code code;
  if (fs::is_directory(host.places.net_state, code)) {
    // The services are gone by now and cannot change the system again behind the restoring. A
    // failure returns with the records still in place.
    if (auto restored = host.restore_system(host.places.net_state); !restored) {
      return restored.error();
    }
    fs::remove(host.places.net_state / OWNER_FILE, code);
  }
  if (!purge) {
    return std::string(NETWORK_REMOVED);
  }
  if (auto removed = remove_folder_if_present(host.places.network_state); !removed) {
    return removed.error();
  }
  fs::remove(host.places.net_state / MEMBER_OF_FILE, code);
  // Asking first keeps a repeated purge from failing on an account that was already deleted.
  if (host.accounts.uid_of(NETWORK_ACCOUNT)) {
    if (auto deleted =
            host.runner.run({std::string(USERDEL_PROGRAM), {std::string(NETWORK_ACCOUNT)}});
        !deleted) {
      return deleted.error();
    }
  }
  return std::string(NETWORK_PURGED);
}

std::string network_service_status(const InstallerHost& host) {
  return fmt::format("{}: {}\n{}: {}", NET_SERVICE, service_state_text(host.units, NET_SERVICE),
                     NETWORK_SERVICE, service_state_text(host.units, NETWORK_SERVICE));
}

// A folder that does not exist counts as removed, so callers need not check for it.
Result<void> remove_folder_if_present(const fs::path& folder) {
  std::error_code code;
  fs::remove_all(folder, code);
  if (code && code != std::errc::no_such_file_or_directory) {
    return base::error_from_code(code).context(DELETING_OTHERS_FOLDER, folder.string());
  }
  return {};
}

} // namespace quorvel::net
