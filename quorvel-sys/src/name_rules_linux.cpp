#include "quorvel/sys/name_rules.h"

#include "quorvel/sys/resolver_config.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/escaped_text.h"

#include <algorithm>

namespace quorvel::sys {
namespace {

base::Result<void> check_domain(std::string_view name) {
  const bool fits = !name.empty() && name.size() <= 253 && name.front() != '-' &&
                    name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                    });
  if (!fits) {
    return base::Error(base::quoted_text(name) + std::string(NOT_A_DOMAIN_NAME),
                       base::ErrorKind::InvalidInput);
  }
  return base::ok();
}

base::Result<void> check_domains(const NameRuleSettings& settings) {
  for (const auto* list : {&settings.names, &settings.search}) {
    for (const std::string& name : *list) {
      if (auto checked = check_domain(name); !checked) {
        return checked;
      }
    }
  }
  return base::ok();
}

std::string_view first_word(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  line.remove_prefix(start);
  return line.substr(0, std::min(line.find_first_of(" \t\r"), line.size()));
}

// The words after the line's first, for a search line.
std::vector<std::string> words_after_first(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = line.find(first_word(line)) + first_word(line).size();
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.emplace_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

base::Result<std::string> read_text(const std::filesystem::path& path) {
  base::Result<base::Bytes> bytes = read_file(path);
  if (!bytes) {
    return std::move(bytes.error());
  }
  return std::string(bytes->begin(), bytes->end());
}

bool is_marked(std::string_view text) {
  return text.starts_with(RESOLVER_MARK) &&
         (text.size() == RESOLVER_MARK.size() || text[RESOLVER_MARK.size()] == '\n');
}

} // namespace

bool systemd_resolved_runs() {
  std::error_code ignored;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ignored);
}

std::vector<std::string> link_domains(const NameRuleSettings& settings) {
  std::vector<std::string> domains{"~quorvel"};
  for (const std::string& name : settings.names) {
    domains.push_back("~" + name);
  }
  if (settings.all) {
    domains.emplace_back("~.");
  }
  domains.insert(domains.end(), settings.search.begin(), settings.search.end());
  return domains;
}

base::Result<void> ResolvedLink::set(const NameRuleSettings& settings) {
  if (auto checked = check_domains(settings); !checked) {
    return checked;
  }
  std::vector<std::string> domain{"domain", link_};
  const std::vector<std::string> domains = link_domains(settings);
  domain.insert(domain.end(), domains.begin(), domains.end());
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"dns", link_, settings.server.to_string()}, domain,
        std::vector<std::string>{"flush-caches"}}) {
    auto ran = runner_.run({std::string(RESOLVECTL_PROGRAM), std::move(arguments), ""});
    if (!ran) {
      return std::move(ran.error());
    }
  }
  return base::ok();
}

base::Result<bool> ResolvedLink::present(const NameRuleSettings& settings) {
  auto status = runner_.run({std::string(RESOLVECTL_PROGRAM), {"status", link_}, ""});
  if (!status) {
    if (status.error().is(base::ErrorKind::NotFound)) {
      return std::move(status.error());
    }
    return false;
  }
  return status->find(settings.server.to_string()) != std::string::npos &&
         status->find("~quorvel") != std::string::npos;
}

base::Result<void> ResolvedLink::revert() {
  auto ran = runner_.run({std::string(RESOLVECTL_PROGRAM), {"revert", link_}, ""});
  if (!ran) {
    return std::move(ran.error());
  }
  return base::ok();
}

std::string marked_resolver_config(std::string_view before, const NameRuleSettings& settings) {
  std::vector<std::string> search = settings.search;
  std::string servers = "nameserver " + settings.server.to_string() + "\n";
  std::string others;
  std::string_view rest = before;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::string_view word = first_word(line);
    if (word.empty() || word.starts_with('#') || word.starts_with(';')) {
      continue;
    }
    if (word == "nameserver") {
      for (const base::IpAddress& server : name_servers_in(line)) {
        if (server != settings.server) {
          servers += "nameserver " + server.to_string() + "\n";
        }
      }
    } else if (word == "search" || word == "domain") {
      for (const std::string& domain : words_after_first(line)) {
        if (std::find(search.begin(), search.end(), domain) == search.end()) {
          search.push_back(domain);
        }
      }
    } else {
      others += std::string(line) + "\n";
    }
  }
  std::string text = std::string(RESOLVER_MARK) + "\n" + servers;
  if (!search.empty()) {
    text += "search";
    for (const std::string& domain : search) {
      text += " " + domain;
    }
    text += "\n";
  }
  return text + others;
}

base::Result<FileEdit> plan_resolver_config(const std::filesystem::path& file,
                                            const std::filesystem::path& saved_copy,
                                            const NameRuleSettings& settings) {
  if (auto checked = check_domains(settings); !checked) {
    return std::move(checked.error());
  }
  base::Result<std::string> before = read_text(file);
  if (!before && !before.error().is(base::ErrorKind::NotFound)) {
    return std::move(before).context("reading {}", file.string()).error();
  }
  std::string text = before ? std::move(*before) : std::string();
  if (is_marked(text)) {
    if (base::Result<std::string> saved = read_text(saved_copy)) {
      text = std::move(*saved);
    }
  }
  std::string after = marked_resolver_config(text, settings);
  return FileEdit{file, std::move(text), std::move(after)};
}

base::Result<void> apply_file_edit(const FileEdit& edit, const std::filesystem::path& saved_copy) {
  if (auto saved = write_state_file(saved_copy, base::as_bytes(edit.before), FileSecrecy::Plain);
      !saved) {
    return saved;
  }
  return create_and_write_file(edit.path, base::as_bytes(edit.after), FileSecrecy::Plain)
      .context("writing {}", edit.path.string());
}

base::Result<bool> undo_file_edit(const FileEdit& edit) {
  base::Result<std::string> now = read_text(edit.path);
  if (!now) {
    if (now.error().is(base::ErrorKind::NotFound)) {
      return false;
    }
    return std::move(now).context("reading {}", edit.path.string()).error();
  }
  if (*now != edit.after) {
    return false;
  }
  if (auto written =
          create_and_write_file(edit.path, base::as_bytes(edit.before), FileSecrecy::Plain);
      !written) {
    return std::move(written).context("writing {}", edit.path.string()).error();
  }
  return true;
}

base::Result<bool> undo_marked_resolver_config(const std::filesystem::path& file,
                                               const std::filesystem::path& saved_copy) {
  base::Result<std::string> now = read_text(file);
  if (!now || !is_marked(*now)) {
    return false;
  }
  base::Result<std::string> saved = read_text(saved_copy);
  if (!saved) {
    return std::move(saved).context("reading {}", saved_copy.string()).error();
  }
  if (auto written = create_and_write_file(file, base::as_bytes(*saved), FileSecrecy::Plain);
      !written) {
    return std::move(written).context("writing {}", file.string()).error();
  }
  return true;
}

} // namespace quorvel::sys
