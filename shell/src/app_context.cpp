/*
 * Parses version strings and URLs. SemVer::parse splits off build metadata at the first '+', then
 * a pre-release at the first '-', and requires exactly three dot-separated numbers; Url::parse
 * takes the scheme, fragment and query, then an authority when "//" follows, keeping only its host
 * and port. Both report failure as text.
 */
#include <cctype>
#include <charconv>
#include <fmt/format.h>

#include "shell/app_context.hpp"
#include "shell/text.hpp"

namespace shell {
namespace {

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  std::uint64_t value = 0;
  // Leading zeros are refused: "0" passes, "01" fails; from_chars then rejects a sign, a value
  // beyond 64 bits and trailing text such as "1x".
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return std::unexpected(fmt::format("invalid {} version number `{}`", what, part));
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size())
    return std::unexpected(fmt::format("invalid {} version number `{}`", what, part));
  return value;
}

bool valid_identifiers(std::string_view s) {
  // Each dot-separated part must be non-empty and hold only letters, digits and '-': "rc.1"
  // passes, "rc..1" and "rc." fail.
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // '+' is split off first, so a '-' in build metadata is not read as a pre-release:
  // "1.0.0-rc.1+b-5" gives build "b-5", pre "rc.1" and core "1.0.0".
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) return std::unexpected(fmt::format("invalid build metadata in `{}`", text));
  }
  if (auto dash = core.find('-'); dash != core.npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre)) return std::unexpected(fmt::format("invalid pre-release in `{}`", text));
  }
  std::size_t a = core.find('.');
  std::size_t b = a == core.npos ? core.npos : core.find('.', a + 1);
  if (a == core.npos || b == core.npos || core.find('.', b + 1) != core.npos)
    return std::unexpected(fmt::format("unexpected end of input while parsing `{}`", text));
  auto major = parse_number(core.substr(0, a), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(a + 1, b - a - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(b + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  Url url;
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == text.npos) return std::unexpected("relative URL without a base");
  url.scheme = std::string(text.substr(0, colon));
  for (char& c : url.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::unexpected("invalid URL scheme");
    c = ascii_lower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query, so a '?' after '#' stays in the fragment.
  if (auto hash = rest.find('#'); hash != rest.npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != rest.npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == rest.npos ? std::string_view{} : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != authority.npos) authority = authority.substr(at + 1);
    std::size_t port_colon = authority.rfind(':');
    // A ':' counts as a port only when no ']' follows it: "[::1]:8080" gives host "[::1]" and port
    // 8080, while "[::1]" keeps its colons; an empty port leaves port unset.
    if (port_colon != authority.npos && authority.find(']', port_colon) == authority.npos) {
      std::string_view port = authority.substr(port_colon + 1);
      authority = authority.substr(0, port_colon);
      if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
          return std::unexpected("invalid port number");
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    if (authority.empty() && (url.scheme == "http" || url.scheme == "https")) return std::unexpected("empty host");
    url.host = std::string(authority);
    ascii_lower_in_place(url.host);
    url.path = rest.empty() ? "/" : std::string(rest);
  } else {
    // Without "//" the rest is the path as written: "mailto:a@b" gives path "a@b".
    url.path = std::string(rest);
  }
  return url;
}

std::string Url::origin() const {
  if (host.empty()) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace shell
