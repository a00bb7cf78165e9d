/*
 * Keeps the certificates of this machine, and of the hosts behind it, in line with the signed
 * rules. Each pass compares the files on disk with the names the rules grant, fetches certificates
 * the control plane already holds, installs those that fit, and sends a signed ask for what is
 * left. It then reads the files again to build its report. The loop logs reports that changed and
 * chooses the rest before the next pass. One rules snapshot and one wall-clock time serve a whole
 * pass, so its steps judge by the same facts.
 */
#include "quorvel/agent/https/https_task.h"

#include "quorvel/agent/https/certificate_install.h"
#include "quorvel/agent/https/https_choices.h"
#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/https_key.h"

#include "quorvel/mesh/control_client/https_requests.h"
#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/certificate_request.h"
#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/pem.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const base::log::Logger& task_logger() {
  static const base::log::Logger logger{std::string(HTTPS_TASK_LOG_TARGET)};
  return logger;
}

// A missing file and an unreadable one look the same to callers: both count as having no content.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(base::as_text(*bytes));
}

// What a pass found on disk before it asks: the certificates it needs, the hosts' states.
struct Needs {
  std::vector<CertificateTarget> wants;
  std::vector<BehindCertificate> behind;
  std::optional<std::string> problem;
};

// Tells whether the last ask was for exactly these names. The names must come in sorted, as
// run_https_pass passes them, because only the file's lines are sorted here. A file "b\na" matches
// {a, b}; a trailing newline would add an empty name and break the match.
bool asked_same(const fs::path& asked_file, const std::vector<std::string>& names) {
  std::optional<std::string> text = read_text_file(asked_file);
  if (!text) {
    return false;
  }
  std::vector<std::string> asked;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text->find('\n', start);
    // On the last line end is npos, and npos minus start is still more than what remains, so
    // substr takes the rest of the text.
    asked.push_back(text->substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  std::ranges::sort(asked);
  return asked == names;
}

// Runs on the blocking executor and changes nothing but the folder and, if needed, the pending
// key. The machine's own certificate is checked first, then each stored request of a host behind
// it; whatever lacks a fitting certificate becomes a want.
base::Result<Needs> find_needs(const fs::path& state_folder, const mesh::Document& document,
                               const proto::EndpointId& machine,
                               const std::vector<std::string>& names, Clock::time_point now) {
  if (auto created = ensure_https_folder(state_folder); !created) {
    return created.error();
  }
  const fs::path https = https_folder(state_folder);
  Needs needs;
  std::optional<base::Bytes> current_key;
  if (std::optional<std::string> key = read_text_file(https / MACHINE_KEY_FILE)) {
    if (auto parsed = parse_private_key_pem(*key)) {
      current_key = std::move(*parsed);
    }
  }
  const fs::path certificate_file = https / MACHINE_CERTIFICATE_FILE;
  // If these names were already asked for, a held certificate that covers only some of them is
  // still accepted, so the machine doesn't ask again on every pass. Once the names change, the
  // match must be exact again and a new ask follows.
  const NameMatch match =
      asked_same(https / MACHINE_ASKED_FILE, names) ? NameMatch::SubsetAllowed : NameMatch::Exact;
  std::optional<CertificateFacts> held;
  if (std::optional<std::string> chain = read_text_file(certificate_file)) {
    std::optional<base::ByteView> key;
    if (current_key) {
      // This is a view into current_key, which therefore has to stay alive and unchanged until the
      // match is done.
      key = *current_key;
    }
    held = match_certificate_to_https_names(document, *chain, names, key, now, match);
  }
  if (!held) {
    // The ask uses the pending key and not the current one, so the key in use stays in place until
    // a certificate for the new one can be installed.
    auto pending = load_or_create_new_https_key(https);
    if (!pending) {
      return pending.error();
    }
    needs.wants.push_back({names, pending->public_der, certificate_file, pending->path});
  }

  const std::vector<std::string> allowed =
      mesh::machine_behind_names(document, machine, base::unix_time_ms(now));
  for (BehindRequest& request : list_behind_certificate_requests(https)) {
    // A request for a name the rules don't grant is listed without an end date and isn't asked
    // for. Each such name replaces the problem text, so with several the last in name order is the
    // one reported.
    if (std::ranges::find(allowed, request.name) == allowed.end()) {
      needs.problem = fmt::format(fmt::runtime(NOT_A_RECORD_BEHIND), request.name);
      needs.behind.push_back({request.name, std::nullopt});
      continue;
    }
    const fs::path chain_file = https / HTTPS_BEHIND_FOLDER / (request.name + ".crt");
    std::optional<CertificateFacts> facts;
    if (std::optional<std::string> chain = read_text_file(chain_file)) {
      const std::vector<std::string> only{request.name};
      facts = match_certificate_to_https_names(
          document, *chain, only, base::ByteView(request.public_key), now, NameMatch::Exact);
    }
    if (facts) {
      needs.behind.push_back({request.name, facts->not_after});
    } else {
      // The key path stays empty: for a host behind this machine only the public key from its
      // request is known here.
      needs.wants.push_back({{request.name}, std::move(request.public_key), chain_file, {}});
    }
  }
  return needs;
}

// Entries are matched by name, and the later look at the disk wins. If a host had no date before
// and its file now has one, the date is filled in; a host that was only a want so far is appended.
void merge_behind(std::vector<BehindCertificate>& into,
                  const std::vector<BehindCertificate>& seen) {
  for (const BehindCertificate& entry : seen) {
    auto same = std::ranges::find(into, entry.name, &BehindCertificate::name);
    if (same == into.end()) {
      into.push_back(entry);
    } else {
      same->until = entry.until;
    }
  }
}

// The signature covers the encoded ask, so network, machine, wants and time must all be set before
// the bytes are made, and nothing may change afterwards.
base::Result<proto::HttpsRequest> signed_ask(const HttpsTaskSetup& setup,
                                             const mesh::Document& document,
                                             const std::vector<CertificateTarget>& wants,
                                             Clock::time_point now) {
  proto::Ask ask;
  // The copy has no bounds check: the ask's network field must be at least as long as the
  // document's id.
  std::copy(document.id.begin(), document.id.end(), ask.network.begin());
  ask.machine = setup.machine;
  for (const CertificateTarget& want : wants) {
    ask.wants.push_back({want.names, want.public_key});
  }
  ask.time_ms = base::unix_time_ms(now);
  auto bytes = proto::ask_signing_bytes(ask);
  if (!bytes) {
    return bytes.error();
  }
  auto signature = setup.sign(*bytes);
  if (!signature) {
    return signature.error();
  }
  return proto::HttpsRequest{
      proto::HttpsRequest::Ask{proto::SignedAsk{std::move(ask), std::move(*signature)}}};
}

void log_https_report(const HttpsReport& report, base::log::Level level) {
  using base::log::Level;
  if (report.problem) {
    // A problem comes with Debug only when HTTPS isn't on, since https_status_level gives Info or
    // Warn to problems while serving; hence the different message.
    if (level == Level::Debug) {
      task_logger().debug(HTTPS_OFF_HERE, *report.problem);
    } else {
      task_logger().log(level, HTTPS_PROBLEM, *report.problem);
    }
    return;
  }
  if (level == Level::Debug) {
    return;
  }
  if (report.certificate && report.valid) {
    task_logger()
        .with("names", fmt::format("{}", fmt::join(report.names, ", ")))
        .info(HTTPS_CERTIFICATE_IN, report.certificate->path.string());
  } else if (report.asked) {
    task_logger().info("{}", HTTPS_ASKED_FOR_CERTIFICATE);
  }
}

} // namespace

// Describes what is on disk without asking anyone. Only the first certificate of each chain file
// is looked at, and a file that is missing or can't be parsed leaves its entry without a date.
HttpsCertificateStatus read_https_status(const fs::path& state_folder,
                                         const mesh::Document& document, Clock::time_point now) {
  const fs::path https = https_folder(state_folder);
  HttpsCertificateStatus status;
  const fs::path certificate_file = https / MACHINE_CERTIFICATE_FILE;
  if (std::optional<std::string> chain = read_text_file(certificate_file)) {
    if (std::optional<crypto::Certificate> certificate = first_pem_certificate(*chain)) {
      if (std::optional<std::chrono::sys_seconds> not_after = certificate->not_after()) {
        status.certificate = MachineCertificateSeen{certificate_file, *not_after};
        // This is a looser test than the one in find_needs: it looks at the end date and the
        // issuing authority, not at the names or the key.
        status.valid =
            now < *not_after && issuing_authority_in_force(document, *certificate) != nullptr;
      }
    }
  }
  for (const BehindRequest& request : list_behind_certificate_requests(https)) {
    std::optional<Clock::time_point> until;
    if (std::optional<std::string> chain =
            read_text_file(https / HTTPS_BEHIND_FOLDER / (request.name + ".crt"))) {
      if (std::optional<crypto::Certificate> certificate = first_pem_certificate(*chain)) {
        until = certificate->not_after();
      }
    }
    status.behind.push_back({request.name, until});
  }
  return status;
}

// Returns the requests sorted by name, so the order of the directory doesn't affect reports that
// are compared between passes. A folder that can't be opened gives an empty list.
std::vector<BehindRequest> list_behind_certificate_requests(const fs::path& https) {
  std::vector<BehindRequest> requests;
  std::error_code code;
  fs::directory_iterator entries(https / HTTPS_BEHIND_FOLDER, code);
  if (code) {
    return requests;
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".csr")) {
      continue;
    }
    auto bytes = sys::read_file(entry.path());
    base::Result<crypto::CertificateRequestFacts> request =
        bytes ? crypto::parse_certificate_request_pem(base::as_text(*bytes))
              : base::Result<crypto::CertificateRequestFacts>(std::move(bytes.error()));
    // One bad request file is logged and skipped, so it doesn't hold up the other hosts.
    if (!request) {
      base::log::Logger(std::string(MACHINE_CERTIFICATE_LOG_TARGET))
          .warn("{}: {}", entry.path().string(), request.error().chain_text());
      continue;
    }
    // The name comes from the file and not from the request: "db.example.csr" has 14 characters,
    // and dropping the last 4 leaves "db.example".
    requests.push_back({file.substr(0, file.size() - 4), std::move(request->public_key_der)});
  }
  std::ranges::sort(requests, {}, &BehindRequest::name);
  return requests;
}

// The setup is held by reference across all waits, so the caller must keep it alive until the pass
// is done. An error result means the pass broke off; a state that merely needs attention goes into
// the report's problem instead.
asio::awaitable<base::Result<HttpsReport>> run_https_pass(const HttpsTaskSetup& setup,
                                                          Clock::time_point now) {
  HttpsReport report;
  const std::shared_ptr<const mesh::Known> known = setup.keeper->known();
  if (!known) {
    report.problem = std::string(HTTPS_NEEDS_SIGNED_RULES);
    co_return report;
  }
  const mesh::Document& document = known->document;
  report.names = mesh::machine_own_names(document, setup.machine, base::unix_time_ms(now));
  // Sorting serves both asked_same, which compares against sorted lines, and the comparison of one
  // report with the last.
  std::ranges::sort(report.names);
  report.on = document.https.on;
  // With HTTPS off or no names of its own, the machine leaves the disk alone, and requests of
  // hosts behind it wait as well.
  if (!report.on || report.names.empty()) {
    co_return report;
  }

  // Capturing the shared pointer keeps the document alive on the other executor; the names are
  // copied because the report keeps its own.
  auto find = [&setup, known, names = report.names, now] {
    return find_needs(setup.state_folder, known->document, setup.machine, names, now);
  };
  base::Result<Needs> needs = co_await base::run_blocking(setup.blocking, std::move(find));
  // The blocking work takes no stop: one that came meanwhile ends the pass here.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  if (!needs) {
    co_return std::move(needs.error());
  }
  report.behind = std::move(needs->behind);
  report.problem = std::move(needs->problem);

  if (!needs->wants.empty()) {
    // Certificates issued since an earlier ask are collected first, so that only what they don't
    // cover is asked for again.
    proto::HttpsRequest mine{proto::HttpsRequest::Mine{}};
    auto asking = setup.ask(std::move(mine));
    base::Result<proto::HttpsReply> given = co_await std::move(asking);
    if (!given) {
      co_return std::move(given.error());
    }
    auto* certificates = std::get_if<proto::HttpsReply::Mine>(&given->value);
    if (certificates == nullptr) {
      co_return mesh::unexpected_https_answer(*given);
    }
    std::vector<base::Bytes> certs(certificates->certs.begin(), certificates->certs.end());
    // The closure is mutable because the install step edits the list in its own copy; what comes
    // back is the list of targets still without a certificate.
    auto install = [wants = std::move(needs->wants), known, certs = std::move(certs),
                    now]() mutable {
      install_waiting_certificates(wants, known->document, certs, now);
      return wants;
    };
    std::vector<CertificateTarget> left =
        co_await base::run_blocking(setup.blocking, std::move(install));
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // If three certificates were wanted and two of them could be installed, the ask carries only
    // the third.
    if (!left.empty()) {
      base::Result<proto::HttpsRequest> ask = signed_ask(setup, document, left, now);
      if (!ask) {
        co_return std::move(ask.error());
      }
      auto sending = setup.ask(std::move(*ask));
      base::Result<proto::HttpsReply> answer = co_await std::move(sending);
      if (!answer) {
        co_return std::move(answer.error());
      }
      if (!std::holds_alternative<proto::HttpsReply::Done>(answer->value)) {
        co_return mesh::unexpected_https_answer(*answer);
      }
      report.asked = true;
    }
  }

  // The status is read after the install, so a certificate that arrived in this pass already shows
  // in the report.
  auto read_status = [&setup, known, now] {
    return read_https_status(setup.state_folder, known->document, now);
  };
  HttpsCertificateStatus status =
      co_await base::run_blocking(setup.blocking, std::move(read_status));
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  report.certificate = std::move(status.certificate);
  report.valid = status.valid;
  merge_behind(report.behind, status.behind);
  // A missing authority is mentioned only if no refused request has taken the problem's place.
  if (!report.problem && mesh::list_network_https_authorities(document).empty()) {
    report.problem = std::string(NO_AUTHORITY_YET);
  }
  co_return report;
}

// Everything the task needs is moved or copied into its setup, except the clock, which is kept by
// pointer and must outlive the task. If the device key can't be turned into a signing key, no task
// is started and only the warning remains.
void spawn_https_task(base::StopSource& tasks, fs::path state_folder,
                      std::shared_ptr<mesh::RulesKeeper> keeper, mesh::MeshNode node,
                      mesh::ControlPlaneAddress control, const mesh::DeviceKey& key,
                      base::Clock& clock, asio::any_io_executor blocking) {
  auto secret = crypto::Ed25519SecretKey::from_bytes(key.secret().span());
  if (!secret) {
    task_logger().warn(HTTPS_PASS_FAILED, secret.error().chain_text());
    return;
  }
  // The signing closure shares ownership of the key, so it no longer depends on the caller's key
  // reference once this function returns.
  auto signer = std::make_shared<const crypto::Ed25519SecretKey>(std::move(*secret));
  HttpsTaskSetup setup;
  setup.state_folder = std::move(state_folder);
  setup.keeper = std::move(keeper);
  setup.machine = key.id();
  setup.sign = [signer](base::ByteView bytes) -> base::Result<base::Bytes> {
    auto signature = signer->sign(bytes);
    if (!signature) {
      return signature.error();
    }
    return base::Bytes(signature->begin(), signature->end());
  };
  setup.ask = [node = std::move(node), control = std::move(control)](proto::HttpsRequest request) {
    return mesh::request_https_certificate_from_control(node, control, std::move(request));
  };
  setup.clock = &clock;
  setup.blocking = std::move(blocking);
  tasks.spawn("keeping the machine's HTTPS certificates", run_https_task(std::move(setup)));
}

base::log::Level https_report_level(const HttpsReport& report, bool settling) {
  return https_status_level({report.problem, report.on, report.valid, report.asked}, settling);
}

// Passes follow each other without overlapping. A failed pass is logged and tried again after the
// quiet interval; only a stop or a failed wait ends the loop.
asio::awaitable<base::Result<void>> run_https_task(HttpsTaskSetup setup) {
  using namespace asio::experimental::awaitable_operators;
  // A stop is the task's normal end: it reaches the task as the result of the wait it finds,
  // and the pass looks for it after its blocking work, which takes none.
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Clock& clock = *setup.clock;
  auto changes = setup.keeper->subscribe(co_await asio::this_coro::executor);
  bool changes_open = true;
  base::Clock::time_point period_start = clock.now();
  // Starting as on means the first settling period counts from the task's start. If the first
  // report says off, a later switch to on begins a new period.
  bool was_on = true;
  std::optional<HttpsReport> last;
  base::log::Level last_level = base::log::Level::Debug;
  for (;;) {
    // Certificate dates are judged by wall time, while the intervals in this loop use the clock's
    // own now().
    auto passing = run_https_pass(setup, clock.wall_now());
    base::Result<HttpsReport> report = co_await std::move(passing);
    // A stop that came while the control plane was asked may have ended the exchange with a
    // failure of its own: the stop is the end, not a pass that failed.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    std::chrono::seconds interval = HTTPS_QUIET_INTERVAL;
    if (!report) {
      if (report.error().kind() == base::ErrorKind::Cancelled) {
        co_return std::move(report.error());
      }
      task_logger().warn(HTTPS_PASS_FAILED, report.error().chain_text());
    } else {
      if (report->on && !was_on) {
        period_start = clock.now();
      }
      was_on = report->on;
      const bool settling = clock.now() - period_start < std::chrono::seconds(HTTPS_SETTLING_SECS);
      const base::log::Level level = https_report_level(*report, settling);
      // An unchanged report is logged again in one case: its level was Info while settling and is
      // Warn now that the period is over. Otherwise a lasting problem would stay at Info in the
      // log.
      if (!last || *last != *report ||
          (level == base::log::Level::Warn && last_level == base::log::Level::Info)) {
        log_https_report(*report, level);
        last_level = level;
      }
      // The report's flag has to be read before the report is moved into last.
      interval = report->asked ? HTTPS_ASKED_INTERVAL : HTTPS_QUIET_INTERVAL;
      last = std::move(*report);
    }
    // This gap can't be cut short by a rule change, so a burst of changes doesn't start passes
    // back to back.
    if (auto slept = co_await clock.wait_for(HTTPS_PASS_GAP); !slept) {
      co_return slept;
    }
    // The gap counts as part of the interval: with an interval of 60 seconds and a gap of 5, for
    // example, 55 would remain.
    const base::Clock::duration rest = interval - HTTPS_PASS_GAP;
    if (!changes_open) {
      if (auto waited = co_await clock.wait_for(rest); !waited) {
        co_return waited;
      }
      continue;
    }
    auto changed = changes.next();
    auto timer = clock.wait_for(rest);
    // Index 0 is a rule change and 1 the timer. A change that arrives simply falls through to the
    // next pass, which fetches the current rules itself.
    auto woken = co_await (std::move(changed) || std::move(timer));
    if (woken.index() == 0) {
      auto& next = std::get<0>(woken);
      if (!next) {
        if (next.error().kind() == base::ErrorKind::Cancelled) {
          co_return std::move(next.error());
        }
        // The subscription is over but the task goes on, from now on by timer alone.
        changes_open = false;
      }
    } else if (auto& waited = std::get<1>(woken); !waited) {
      co_return std::move(waited);
    }
  }
}

} // namespace quorvel::agent
