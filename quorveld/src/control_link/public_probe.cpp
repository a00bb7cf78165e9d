#include "quorvel/agent/control_link/public_probe.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvel::agent {
namespace {

const base::log::Logger& public_logger() {
  static const base::log::Logger logger{"quorveld::public"};
  return logger;
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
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

struct Body {
  std::string text;
  bool too_long = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  body->text.append(data, bytes);
  if (body->text.size() > PUBLIC_PROBE_MAX_BODY) {
    body->too_long = true;
    // Anything other than the count stops the transfer.
    return 0;
  }
  return bytes;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

base::Result<std::string> curl_get(const std::string& url,
                                   const std::optional<std::string>& roots) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    return base::Error("libcurl could not start a transfer").context(PROBE_STARTING_CLIENT);
  }
  std::array<char, CURL_ERROR_SIZE> details{};
  Body body;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(PUBLIC_PROBE_LIMIT).count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(PUBLIC_PROBE_USER_AGENT).c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (roots) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, roots->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, details.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(handle);
  if (body.too_long) {
    return base::Error(std::string(PROBE_ANSWER_TOO_LONG), base::ErrorKind::InvalidData);
  }
  if (code != CURLE_OK) {
    const std::string text = details[0] != '\0' ? details.data() : curl_easy_strerror(code);
    return base::Error(text, code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::TimedOut
                                                              : base::ErrorKind::Io);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return base::Error(fmt::format("the answer has the status {}", status), base::ErrorKind::Io);
  }
  return std::move(body.text);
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
    const std::string_view value = trim_ascii_space(line.substr(3));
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
    return curl_get(url, roots);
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
