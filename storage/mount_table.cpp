/*
 * Turns the text of mountinfo into a table of mounts that can be looked up by device number or by
 * source. The parser keeps the whole text and, for each complete line, the parsed device number
 * and the places of three fields in that text. A field is copied and unescaped only when a mount
 * is handed out, so lookups test the number or the raw text first and build strings just for the
 * lines that match.
 */
#include "storage/mount_table.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace attrbyte::storage {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes in its fields as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \377 is 255. \040 gives 0*64 + 4*8
    // + 0 = 32, a blank. A backslash without three such digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The whole of a small file of the kernel's (its size is not known in advance); empty when it
// cannot be read.
std::string read_all(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error part way ends the loop as the end of the file does, and what was read so far is
    // returned.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<dev_t> parse_device_number(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const char* end = field.data() + field.size();
  // from_chars stops at the first character that is no digit, so where it stopped is checked too:
  // "8:1" passes, "8:1x" and "8:" give nullopt.
  const auto [after_major, e1] = std::from_chars(field.data(), field.data() + colon, major_number);
  const auto [after_minor, e2] = std::from_chars(field.data() + colon + 1, end, minor_number);
  if (e1 != std::errc() || e2 != std::errc() || after_major != field.data() + colon ||
      after_minor != end || colon == 0)
    return std::nullopt;
  return makedev(major_number, minor_number);
}

MountTable MountTable::parse(std::string mountinfo) {
  MountTable table;
  // Offsets into the kept text stay right when the table is moved or copied, where views into a
  // short string could dangle.
  table.text_ = std::move(mountinfo);
  const std::string_view text = table.text_;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const std::size_t line_start = at;
    // Moved on before the fields are read, so that each continue below goes on with the next line.
    at = end + 1;
    // The fields of the line, blank-separated: the id, the parent's id, the device, the root, the
    // mount point, the options and any optional fields up to a lone "-"; then the type, the source
    // and the file system's own options.
    std::size_t i = 0;
    auto next = [&]() -> std::optional<Field> {
      while (i < line.size() && line[i] == ' ')
        ++i;
      if (i == line.size()) return std::nullopt;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ')
        ++i;
      return Field{static_cast<std::uint32_t>(line_start + start),
                   static_cast<std::uint32_t>(i - start)};
    };
    auto view = [&](Field f) { return text.substr(f.offset, f.length); };
    const auto id = next();
    const auto parent = next();
    const auto device = next();
    const auto root = next();
    const auto mount_point = next();
    if (!id || !parent || !device || !root || !mount_point) continue;
    const auto number = parse_device_number(view(*device));
    if (!number) continue;
    std::optional<Field> field;
    // The number of optional fields varies, so they are skipped up to the "-". A line that ends
    // first leaves field empty and is dropped below.
    do {
      field = next();
    } while (field && view(*field) != "-");
    const auto type = next();
    const auto source = next();
    if (!field || !type || !source) continue;
    table.lines_.push_back(Line{*number, *mount_point, *type, *source});
  }
  return table;
}

const MountTable& MountTable::of_this_process() {
  static const MountTable table = parse(read_all("/proc/self/mountinfo"));
  return table;
}

std::string MountTable::field(Field f) const {
  return unescape(std::string_view(text_).substr(f.offset, f.length));
}

Mount MountTable::at(std::size_t i) const {
  const Line& line = lines_[i];
  return Mount{line.device, field(line.mount_point), field(line.type), field(line.source)};
}

std::optional<Mount> MountTable::find(dev_t device) const {
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].device == device) return at(i);
  return std::nullopt;
}

std::vector<Mount> MountTable::with_path_sources() const {
  std::vector<Mount> mounts;
  // Tested on the escaped text, as a slash is not among the escaped characters. The length test
  // keeps the second look inside the field: "/" alone and "/dev/sda1" pass, "//server/share" does
  // not.
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].source.length != 0 && text_[lines_[i].source.offset] == '/' &&
        (lines_[i].source.length == 1 || text_[lines_[i].source.offset + 1] != '/'))
      mounts.push_back(at(i));
  return mounts;
}

}  // namespace attrbyte::storage
