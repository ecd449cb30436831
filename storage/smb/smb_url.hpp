// Where an SMB drive lies: the URL a user maps a drive to, and the URLs handed to libsmbclient.
//
// A drive is mapped to smb://[DOMAIN;]USER@HOST[:PORT]/SHARE[/DIR]. Its parts may hold %XX
// escapes, decoded here once; a decoded part that holds '/', '\', NUL or another control character
// is refused, since it would name something other than what was typed. A password in the URL is
// refused, however it is written (USER:PASSWORD@, or USER%3APASSWORD@, which decodes to it): every
// user of the machine sees a command line. The user information is split at a literal ';' into
// the domain and the user, then each is decoded. The user and domain never reach the library's
// URLs: they go to the library through its authentication callback.
//
// The URLs handed to the library name the host, port, share and directory, then the components of
// a DOS path, each byte outside the unreserved characters of RFC 3986 written as %XX: the library
// decodes every %XX of a URL and takes "?" as the start of its options, so a name such as
// "50%?.txt" reaches the server as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attrbyte::storage {

struct SmbLocation {
  std::string domain;      // empty: the library's own (its smb.conf workgroup)
  std::string user;        // empty: none given
  std::string host;        // a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 0;  // 0: the library's choice (445, then 139)
  std::string share;
  std::vector<std::string> directory;  // below the share: the drive's root
};

// Whether `text` is meant as an SMB URL: it begins with "smb:" in any case (so that "smb:/host"
// is refused as a mistyped URL rather than looked for as a host directory).
bool is_smb_url(std::string_view text);

// Parses `url` into `location`; returns why it is refused, or nothing.
std::optional<std::string> parse_smb_url(std::string_view url, SmbLocation& location);

// `component` with every byte but A-Z, a-z, 0-9 and "-._~" as %XX.
std::string percent_encode(std::string_view component);

// The library's URL of `components` below the drive's root: smb://HOST[:PORT]/SHARE/DIR/...;
// nothing when a component holds '/', '\' or NUL, which no name on a share can hold.
std::optional<std::string> library_url(const SmbLocation& location,
                                       const std::vector<std::string>& components);

// The library's URL of the entry `name` in the directory whose library_url is `directory_url`;
// nothing when the name holds '/', '\' or NUL.
std::optional<std::string> library_url_below(std::string_view directory_url, std::string_view name);

// "//HOST[:PORT]/SHARE[/DIR]" for reasons: the drive as the user named it, without the user.
std::string display_name(const SmbLocation& location);

}  // namespace attrbyte::storage
