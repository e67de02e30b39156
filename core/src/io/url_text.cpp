#include "io/url_text.hpp"

#include <array>
#include <cctype>

namespace cloudcull_core::io {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// A query parameter whose value is a secret, by its name.
bool secret_name(std::string_view name) {
  const std::string n = lower(name);
  static constexpr std::array<std::string_view, 6> kExact = {"sig", "key", "token", "code", "password", "pass"};
  for (std::string_view e : kExact) {
    if (n == e) return true;
  }
  static constexpr std::array<std::string_view, 6> kParts = {"signature", "credential", "token", "secret",
                                                             "apikey",    "api_key"};
  for (std::string_view p : kParts) {
    if (n.find(p) != std::string::npos) return true;
  }
  return n.size() > 4 && (n.ends_with("-key") || n.ends_with("_key"));
}

}  // namespace

bool is_remote(std::string_view location) {
  return starts_with_ci(location, "http://") || starts_with_ci(location, "https://") ||
         starts_with_ci(location, "s3://");
}

std::string redact_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // user:password@ before the host.
  const auto scheme = url.find("://");
  std::size_t rest = 0;
  if (scheme != std::string_view::npos) {
    const std::size_t host_at = scheme + 3;
    const std::size_t host_end = url.find_first_of("/?#", host_at);
    const std::string_view authority = url.substr(host_at, host_end == std::string_view::npos ? url.npos
                                                                                               : host_end - host_at);
    const auto at = authority.rfind('@');
    out.append(url.substr(0, host_at));
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      out.append(colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon));
      if (colon != std::string_view::npos) out.append(":***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = host_at + authority.size();
  }
  const auto query = url.find('?', rest);
  if (query == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  out.append(url.substr(rest, query + 1 - rest));
  const auto fragment = url.find('#', query);
  const std::string_view params = url.substr(query + 1, fragment == std::string_view::npos ? url.npos
                                                                                           : fragment - query - 1);
  std::size_t start = 0;
  while (start <= params.size()) {
    const auto amp = params.find('&', start);
    const std::string_view param = params.substr(start, amp == std::string_view::npos ? params.npos : amp - start);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && secret_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

std::string shown_location(std::string_view location) {
  return is_remote(location) ? redact_url(location) : std::string(location);
}

}  // namespace cloudcull_core::io
