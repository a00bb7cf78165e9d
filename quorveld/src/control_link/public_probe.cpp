#include "quorvel/agent/control_link/public_probe.h"

#include "quorvel/web/http/http_client.h"
#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvel::agent {
namespace {

const base::log::Logger& public_logger() {
  static const base::log::Logger logger{"quorveld::public"};
  return logger;
}

// Strict dotted decimal: four numbers of one to three digits, each at most 255.
std::optional<base::Ipv4Address> parse_dotted_decimal(std::string_view text) {
  base::Ipv4Address address;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) != 0 &&
           digits < 3) {
      value = value * 10 + static_cast<unsigned>(text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || value > 255) {
      return std::nullopt;
    }
    address.octets[part] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return address;
}

base::Result<std::string> web_get(const std::string& url, const std::optional<std::string>& roots) {
  web::HttpRequest request;
  request.url = url;
  request.user_agent = std::string(PUBLIC_PROBE_USER_AGENT);
  if (roots) {
    request.roots = *roots;
  }
  request.time_limit = PUBLIC_PROBE_LIMIT;
  request.max_body = PUBLIC_PROBE_MAX_BODY;
  base::Result<web::HttpResponse> response = web::http_request(request);
  if (!response) {
    const auto* failure = response.error().reason<web::TransferFailure>();
    if (failure != nullptr && failure->cause == web::TransferFailure::Cause::NotStarted) {
      return std::move(response.error()).context(PROBE_STARTING_CLIENT);
    }
    if (failure != nullptr && failure->cause == web::TransferFailure::Cause::BodyTooLarge) {
      return base::Error(std::string(PROBE_ANSWER_TOO_LONG), base::ErrorKind::InvalidData);
    }
    return std::move(response.error());
  }
  if (response->status >= 400) {
    return base::Error(fmt::format("the answer has the status {}", response->status),
                       base::ErrorKind::Io);
  }
  return std::move(response->body);
}

} // namespace

std::optional<base::Ipv4Address> read_trace_answer(std::string_view text) {
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < 3 || !line.starts_with("ip=")) {
      continue;
    }
    const std::string_view value = base::trim_ascii_white_space(line.substr(3));
    if (value.size() > PUBLIC_PROBE_MAX_ADDRESS_TEXT) {
      return std::nullopt;
    }
    std::optional<base::Ipv4Address> address = parse_dotted_decimal(value);
    // The one test of a public address, proto's, reads texts.
    const std::vector<std::string> text{std::string(value)};
    if (!address || proto::collect_public_addresses(text).empty()) {
      return std::nullopt;
    }
    return address;
  }
  return std::nullopt;
}

std::vector<std::string> public_probe_urls(const std::vector<std::string>& relays) {
  std::vector<std::string> urls;
  for (const std::string& relay : relays) {
    auto parsed = boost::urls::parse_uri(relay);
    if (!parsed || parsed->scheme() != "https") {
      continue;
    }
    boost::urls::url url(*parsed);
    url.set_path(PUBLIC_PROBE_PATH);
    url.remove_query();
    url.remove_fragment();
    urls.emplace_back(url.buffer());
  }
  return urls;
}

std::optional<base::Ipv4Address> ProbeAnswer::get() const {
  std::lock_guard lock(mu_);
  return address_;
}

void ProbeAnswer::set(std::optional<base::Ipv4Address> address) {
  std::lock_guard lock(mu_);
  address_ = address;
}

ProbeFetch web_probe_fetch(std::optional<std::string> roots) {
  return [roots = std::move(roots)](const std::string& url) {
    return web_get(url, roots);
  };
}

void probe_public_address(const std::vector<std::string>& urls, ProbeAnswer& answer,
                          const ProbeFetch& fetch) {
  for (const std::string& url : urls) {
    base::Result<std::string> body = fetch(url);
    if (!body) {
      public_logger().debug(PROBE_FAILED, url, body.error());
      continue;
    }
    std::optional<base::Ipv4Address> address = read_trace_answer(*body);
    if (!address) {
      public_logger().debug(PROBE_FAILED, url, PROBE_NO_ADDRESS);
      continue;
    }
    answer.set(address);
    return;
  }
  // A probe in which every address failed also forgets what an earlier one found.
  answer.set(std::nullopt);
}

PublicProbe::PublicProbe(const std::vector<std::string>& relays,
                         const std::vector<base::SocketAddress>& sockets, const base::Clock& clock,
                         ProbeStart start)
    : urls_(public_probe_urls(relays)), clock_(&clock), start_(std::move(start)) {
  for (const base::SocketAddress& socket : sockets) {
    if (socket.ip.is_v4()) {
      port_ = socket.port;
      break;
    }
  }
}

void PublicProbe::add_public_address(proto::DeviceAddrs& report) {
  if (urls_.empty() || port_ == 0) {
    return;
  }
  const std::vector<base::IpAddress> public_ips = proto::collect_public_addresses(report.direct);
  if (std::ranges::any_of(public_ips, [](const base::IpAddress& ip) { return ip.is_v4(); })) {
    return;
  }
  const base::Clock::time_point now = clock_->now();
  const bool due =
      !last_probe_ || last_probe_->direct != report.direct ||
      (now > last_probe_->started && now - last_probe_->started > PUBLIC_PROBE_INTERVAL);
  if (due) {
    last_probe_ = LastProbe{report.direct, now};
    start_(urls_, answer_);
  }
  if (std::optional<base::Ipv4Address> address = answer_->get()) {
    const base::SocketAddress socket{base::IpAddress(*address), port_};
    report.direct.insert(report.direct.begin(), socket.to_string());
  }
}

} // namespace quorvel::agent
