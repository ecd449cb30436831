/*
 * Turns a typed SMB URL into an SmbLocation, and a location back into the URLs handed to
 * libsmbclient and the name that reasons show. Parsing cuts the text at its literal separators and
 * decodes %XX only inside the resulting pieces, so an escaped separator never moves a boundary. It
 * stops at the first thing it refuses and may leave the location partly filled, so a caller uses
 * the location only when no reason comes back. Building encodes the share and each component on
 * its own, which keeps the '/' between names apart from the bytes within them.
 */
#include "storage/smb/smb_url.hpp"

#include <algorithm>

namespace attrbyte::storage {

namespace {

constexpr std::string_view SCHEME = "smb://";
// Windows refuses these in a share name; Samba follows it.
constexpr std::string_view SHARE_FORBIDDEN = "\"/\\[]:|<>+=;,?*";
constexpr char PASSWORD_REASON[] =
    "the URL holds a password, which every user of this machine could read in the process list; "
    "give it in --authentication-file=FILE or PASSWD";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Decodes the %XX escapes of one part of the URL, `what` naming it in the reason.
std::optional<std::string> decode(std::string_view part, std::string_view what, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a part ending in "%4" is refused without reading
      // beyond it.
      const int h = i + 1 < part.size() ? hex_value(part[i + 1]) : -1;
      const int l = i + 2 < part.size() ? hex_value(part[i + 2]) : -1;
      if (h < 0 || l < 0) return std::string(what) + " holds a '%' that is no %XX escape";
      // "%2e" gives 2 * 16 + 14 = 46, a '.'. Skipping the whole escape means its result is not
      // decoded a second time: "%2541" becomes "%41", not "A".
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    // Tested after decoding, so "%2F" is refused just as '\' typed plainly is. UTF-8 bytes from
    // 80h up pass, since is_control sees them as unsigned.
    if (c == '/' || c == '\\' || is_control(static_cast<unsigned char>(c)))
      return std::string(what) + " holds a '/', '\\' or control character";
    out.push_back(c);
  }
  return std::nullopt;
}

// A host name (letters, digits, '-' and '.', no label starting with '-') or an IPv4 address.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // True at the start and after each '.', so ".nas" and "a..b" are refused as holding an empty
  // label, while a single final dot, as in "nas.", is accepted.
  bool label_start = true;
  for (char c : host) {
    if (c == '.') {
      if (label_start) return false;  // an empty label
      label_start = true;
      continue;
    }
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-') return false;
    if (label_start && c == '-') return false;
    label_start = false;
  }
  return true;
}

// Only `text` is folded, so `scheme` has to be given in lower case.
bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

}  // namespace

bool is_smb_url(std::string_view text) {
  return starts_with_scheme(text, SCHEME.substr(0, 4));
}

std::optional<std::string> parse_smb_url(std::string_view url, SmbLocation& location) {
  // Drops whatever an earlier parse left, so that a part this URL does not give reads as empty, or
  // 0 for the port.
  location = SmbLocation{};
  if (!starts_with_scheme(url, SCHEME))
    return "an SMB drive is smb://[DOMAIN;]USER@HOST[:PORT]/SHARE[/DIR]";
  std::string_view rest = url.substr(SCHEME.size());
  // The library would take "?" as the start of its own options and "#" has no meaning here.
  if (rest.find_first_of("?#") != std::string_view::npos)
    return "the URL holds a '?' or '#'; write one in a name as %3F or %23";
  // Without a '/' this is npos: the authority is then all of the rest and the path is empty, which
  // is refused further down as a URL without a share.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  // The last '@' divides, so "a@b@nas" has the user "a@b" and the host "nas". An '@' in the share
  // or directory is not seen here, the path being cut off already.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Refused before anything is decoded, so that no reason about an escape is given for it.
    if (userinfo.find(':') != std::string_view::npos) return PASSWORD_REASON;
    // The first ';' ends the domain. Another one stays in the user name and is refused below, and
    // so is one written there as %3B.
    const std::size_t semicolon = userinfo.find(';');
    if (semicolon != std::string_view::npos) {
      if (auto error = decode(userinfo.substr(0, semicolon), "the domain", location.domain))
        return error;
      userinfo = userinfo.substr(semicolon + 1);
    }
    if (auto error = decode(userinfo, "the user name", location.user)) return error;
    // USER%3APASSWORD is a password too: the library would send the whole as the user's name,
    // and the server would log it.
    if (location.domain.find(':') != std::string::npos ||
        location.user.find(':') != std::string::npos)
      return PASSWORD_REASON;
    if (location.user.empty()) return "the URL has an '@' but no user name before it";
    if (location.user.find(';') != std::string::npos) return "the user name holds a second ';'";
  }

  // HOST[:PORT]. libsmbclient (4.17) refuses an IPv6 address in brackets in its URLs.
  if (!authority.empty() && authority.front() == '[')
    return "libsmbclient takes no IPv6 address in a URL; give a host name that resolves to it";
  std::string_view host = authority;
  // With "a:b:445" the host becomes "a:b", which valid_host then refuses for its ':'.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // Five digits at most keep std::stoi from overflowing; "65536" still gets through here and is
    // caught by the range check, and "00445" is taken as 445.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
      return "the port is a number from 1 to 65535, not '" + std::string(port) + "'";
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535)
      return "the port is a number from 1 to 65535, not '" + std::string(port) + "'";
    location.port = static_cast<std::uint16_t>(number);
  }
  if (!valid_host(host))
    return "'" + std::string(host) +
           "' is no host name (letters, digits, '-' and '.') or IPv4 address";
  location.host = std::string(host);

  // SHARE, then the directory's components; empty components ("//", a final "/") are no steps.
  std::vector<std::string> parts;
  // `end` is at most path.size(), so the last round sets `start` to size + 1 and ends the loop.
  // "a//b/" gives "a", an empty part, "b" and an empty part, of which "a" and "b" are kept.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      std::string decoded;
      if (auto error = decode(part, parts.empty() ? "the share name" : "the directory", decoded))
        return error;
      parts.push_back(std::move(decoded));
    }
    start = end + 1;
  }
  if (parts.empty()) return "the URL names no share: smb://HOST/SHARE";
  location.share = parts.front();
  if (location.share.find_first_of(SHARE_FORBIDDEN) != std::string::npos)
    return "the share name '" + location.share + "' holds a character no share name can hold";
  // The parts are decoded by now, so "%2E%2E" is refused as ".." too.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..")
      return "the directory of the URL holds '.' or '..'; name the directory itself";
    location.directory.push_back(parts[i]);
  }
  return std::nullopt;
}

// Works byte by byte: "50%?.txt" becomes "50%25%3F.txt", and a two-byte UTF-8 letter becomes two
// escapes.
std::string percent_encode(std::string_view component) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : component) {
    if (is_ascii_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
      continue;
    }
    // Unsigned, since a byte such as C3h in a signed char would shift to a negative index into
    // `digits`.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

namespace {

// No name on a share holds these.
bool names_one_entry(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> library_url(const SmbLocation& location,
                                       const std::vector<std::string>& components) {
  std::string url = "smb://" + location.host;
  if (location.port != 0) url += ":" + std::to_string(location.port);
  url += "/" + percent_encode(location.share);
  for (const auto* list : {&location.directory, &components}) {
    for (const std::string& c : *list) {
      if (!names_one_entry(c)) return std::nullopt;
      url += "/" + percent_encode(c);
    }
  }
  return url;
}

// `directory_url` is encoded already and is copied as it is; encoding it again would turn its
// "%20" into "%2520". Only `name` is encoded.
std::optional<std::string> library_url_below(std::string_view directory_url,
                                             std::string_view name) {
  if (!names_one_entry(name)) return std::nullopt;
  std::string url(directory_url);
  url += "/" + percent_encode(name);
  return url;
}

// Left unencoded because it is for reading: it cannot serve as a URL for the library.
std::string display_name(const SmbLocation& location) {
  std::string name = "//" + location.host;
  if (location.port != 0) name += ":" + std::to_string(location.port);
  name += "/" + location.share;
  for (const std::string& c : location.directory)
    name += "/" + c;
  return name;
}

}  // namespace attrbyte::storage
