#include "host/host_dos.hpp"

namespace attrbyte::host {

AttributeReply HostDos::get_attributes(const Memory& memory, Far path) {
  const ResolvedPath resolved = resolve_host_path(read_asciiz(memory, path, DOS_PATH_LIMIT), drives_);
  if (resolved.outcome.failed()) return {resolved.outcome, 0};
  return get_host_attributes(*store_, resolved.host_path, resolved.name);
}

Outcome HostDos::set_attributes(const Memory& memory, Far path, std::uint16_t attributes) {
  // A bit that cannot be set is refused before the path is looked at: nothing changes.
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0) return Outcome{DOS_ACCESS_DENIED};
  const ResolvedPath resolved = resolve_host_path(read_asciiz(memory, path, DOS_PATH_LIMIT), drives_);
  if (resolved.outcome.failed()) return resolved.outcome;
  return set_host_attributes(*store_, resolved.host_path, attributes);
}

}  // namespace attrbyte::host
