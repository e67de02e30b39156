/*
 * Hides secrets in URLs and resolves relative references. redact_url walks a URL once: it copies
 * the scheme and host, cuts the password out of the userinfo, then rewrites the query and fragment
 * through append_params, which asks secret_name about each parameter name. resolve_location cuts
 * both strings with split_uri, takes the scheme and host from the base unless the reference has
 * its own, merges the paths and cleans them with remove_dot_segments, then joins the parts again
 * with compose.
 */
#include "io/url_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace cloudcull_core::io {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the prefix-length start of `s` is lowered; `prefix` is compared as given, so it must
// already be lower case.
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
  // Catches names like "access-key" or "client_key"; the length test keeps a bare "-key" or "_key"
  // from counting.
  return n.size() > 4 && (n.ends_with("-key") || n.ends_with("_key"));
}

// A URI reference cut into its five parts (RFC 3986, appendix B); a part
// that is absent differs from one that is present and empty.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// A scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

UriParts split_uri(std::string_view s) {
  UriParts parts;
  // The fragment is cut first and the query next, so a '?' or ':' inside them is never read as a
  // delimiter: "a/b?c#d?e" gives path "a/b", query "c" and fragment "d?e".
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    parts.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const auto mark = s.find('?'); mark != std::string_view::npos) {
    parts.query = s.substr(mark + 1);
    s = s.substr(0, mark);
  }
  // A colon before the first slash ends a scheme, if what precedes it is one.
  if (const auto colon = s.find(':'); colon != std::string_view::npos && colon < s.find('/')) {
    if (is_scheme(s.substr(0, colon))) {
      parts.scheme = s.substr(0, colon);
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    const auto end = s.find('/', 2);
    // "//host/p" gives authority "host" and path "/p"; "//host" leaves the path empty.
    parts.authority = s.substr(2, end == std::string_view::npos ? s.npos : end - 2);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  parts.path = s;
  return parts;
}

// RFC 3986, 5.2.4: "." and ".." segments taken out of a path, a ".." also
// taking out the segment before it (never more than the path holds).
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is the leading slash, if any, plus the text up to the next slash: in "/a/b"
      // appends "/a" and leaves "/b".
      const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      const std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::string compose(const UriParts& p, std::string_view path) {
  std::string out;
  // An absent part adds no delimiter, but a present empty query still writes "?".
  if (p.scheme) out.append(*p.scheme).push_back(':');
  if (p.authority) out.append("//").append(*p.authority);
  out.append(path);
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

// Appends `params` ("a=1&b=2"), the values of secret names as "***".
void append_params(std::string& out, std::string_view params) {
  std::size_t start = 0;
  // The `<=` lets a trailing '&' give one more, empty parameter, so "a=1&" is copied as "a=1&".
  while (start <= params.size()) {
    const auto amp = params.find('&', start);
    const std::string_view param = params.substr(start, amp == std::string_view::npos ? params.npos : amp - start);
    const auto eq = param.find('=');
    // Only a parameter with '=' is hidden: "Sig=abc" becomes "Sig=***", while a bare "token" is
    // copied unchanged.
    if (eq != std::string_view::npos && secret_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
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
    // Without "://", rest stays 0 and the whole URL is treated as path, query and fragment.
    rest = host_at + authority.size();
  }
  // The query's parameters, and the fragment's where it holds some (as in
  // "#access_token=..."), with secret values hidden.
  const auto fragment = url.find('#', rest);
  auto query = url.find('?', rest);
  // A '?' after the '#' belongs to the fragment, so there is no query; npos being the largest
  // value, a missing fragment keeps any query found.
  if (query > fragment) query = std::string_view::npos;
  const std::size_t path_end = std::min(query, fragment);
  out.append(url.substr(rest, path_end == std::string_view::npos ? url.npos : path_end - rest));
  if (query != std::string_view::npos) {
    out.push_back('?');
    append_params(out, url.substr(query + 1, fragment == std::string_view::npos ? url.npos : fragment - query - 1));
  }
  if (fragment != std::string_view::npos) {
    out.push_back('#');
    append_params(out, url.substr(fragment + 1));
  }
  return out;
}

std::string shown_location(std::string_view location) {
  return is_remote(location) ? redact_url(location) : std::string(location);
}

std::string resolve_location(std::string_view base_url, std::string_view location) {
  const UriParts ref = split_uri(location);
  // A reference with its own scheme is returned untouched, dot segments included.
  if (ref.scheme) return std::string(location);
  const UriParts base = split_uri(base_url);
  UriParts target{base.scheme, base.authority, {}, ref.query, ref.fragment};
  if (ref.authority) {
    target.authority = ref.authority;
    return compose(target, remove_dot_segments(ref.path));
  }
  if (ref.path.empty()) return compose(target, base.path);
  if (ref.path.starts_with('/')) return compose(target, remove_dot_segments(ref.path));
  // Merged with the base's folder: its path up to the last slash, or "/"
  // when a base with a host has no path.
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/";
  } else {
    const auto slash = base.path.rfind('/');
    if (slash != std::string_view::npos) merged = base.path.substr(0, slash + 1);
  }
  merged.append(ref.path);
  return compose(target, remove_dot_segments(merged));
}

}  // namespace cloudcull_core::io
