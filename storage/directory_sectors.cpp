#include "storage/directory_sectors.hpp"

#include <algorithm>

namespace attrbyte::storage {

void DirectorySectors::overlay(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (sector_at_ == NONE) return;
  const std::uint64_t first = std::max(offset, sector_at_ + first_);
  const std::uint64_t end = std::min(offset + bytes.size(), sector_at_ + end_);
  if (first < end)
    std::copy(changed_.begin() + static_cast<std::ptrdiff_t>(first - sector_at_),
              changed_.begin() + static_cast<std::ptrdiff_t>(end - sector_at_),
              bytes.begin() + static_cast<std::ptrdiff_t>(first - offset));
}

const DirectorySectors::Sector* DirectorySectors::window(std::uint64_t block, std::uint64_t size) {
  if (read_[1].at == block) std::swap(read_[0], read_[1]);
  if (read_[0].at != block) {
    std::swap(read_[0], read_[1]);  // the one read longer ago makes room
    Sector& sector = read_[0];
    sector.bytes.resize(std::min<std::uint64_t>(size, readable_.range.end() - block));
    sector.at = NONE;
    in_turn_ = block == next_window_ ? in_turn_ + 1 : 0;
    next_window_ = block + size;
    const auto ahead_holds = [&] {
      return ahead_.at != NONE && block >= ahead_.at &&
             block - ahead_.at + sector.bytes.size() <= ahead_.bytes.size();
    };
    if (!ahead_holds() && in_turn_ >= 2 && size == window_bytes_ && size > sector_bytes_) {
      // As many bytes as have been read in turn, up to READ_AHEAD: a folder read whole is read
      // in few calls, and a lookup that stops in it reads at most twice what it needed.
      const std::uint64_t ahead =
          std::min<std::uint64_t>(READ_AHEAD, size * static_cast<std::uint64_t>(in_turn_ + 1));
      ahead_.bytes.resize(std::min<std::uint64_t>(ahead, readable_.range.end() - block));
      ahead_.at = NONE;
      if (!readable_.read(*device_, block, ahead_.bytes).failed()) {
        overlay(block, ahead_.bytes);
        ahead_.at = block;
      }
    }
    if (ahead_holds()) {
      const auto from = ahead_.bytes.begin() + static_cast<std::ptrdiff_t>(block - ahead_.at);
      std::copy(from, from + static_cast<std::ptrdiff_t>(sector.bytes.size()),
                sector.bytes.begin());
    } else {
      // A window that cannot be read whole leaves the bytes asked for to a read of their own,
      // which tells why they cannot be read, if they cannot.
      if (readable_.read(*device_, block, sector.bytes).failed()) return nullptr;
      overlay(block, sector.bytes);
    }
    sector.at = block;
  }
  return &read_[0];
}

Status DirectorySectors::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!out.empty() && readable_.range.holds(offset, out.size())) {
    std::uint64_t size = 0;
    const std::uint64_t block = window_of(offset, size);
    const std::uint64_t in_block = offset - block;
    if (in_block + out.size() <= size) {
      if (const Sector* sector = window(block, size)) {
        const auto from = sector->bytes.begin() + static_cast<std::ptrdiff_t>(in_block);
        std::copy(from, from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
        return Status::ok();
      }
    } else if (std::uint64_t next_size = 0; in_block + out.size() <= 2 * size &&
                                            window_of(block + size, next_size) == block + size &&
                                            next_size == size) {
      // Across into the next window, as an exFAT entry set may lie: the two are the ones held.
      const std::size_t first = size - in_block;
      const Sector* sector = window(block, size);
      if (sector != nullptr && sector->bytes.size() == size) {
        const auto from = sector->bytes.begin() + static_cast<std::ptrdiff_t>(in_block);
        std::copy(from, from + static_cast<std::ptrdiff_t>(first), out.begin());
        const Sector* next = window(block + size, size);
        if (next != nullptr && next->bytes.size() >= out.size() - first) {
          std::copy(next->bytes.begin(),
                    next->bytes.begin() + static_cast<std::ptrdiff_t>(out.size() - first),
                    out.begin() + static_cast<std::ptrdiff_t>(first));
          return Status::ok();
        }
      }
    }
  }
  Status read = readable_.read(*device_, offset, out);
  if (!read.failed()) overlay(offset, out);
  return read;
}

Status DirectorySectors::change(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (failure_.failed()) return failure_;
  if (!readable_.range.holds(offset, data.size()))
    return damaged_volume("a write outside the volume");  // cannot happen: a guard
  const std::uint64_t sector = block_of(offset, sector_bytes_);
  if (offset - sector + data.size() > sector_bytes_)
    return damaged_volume("a change across two sectors");  // cannot happen: a guard
  const std::size_t gathered = before_.size();
  if (sector_at_ != NONE && sector == sector_at_ + gathered &&
      gathered + sector_bytes_ <= MOST_GATHERED) {  // the sector just after them joins them
    before_.resize(gathered + sector_bytes_);
    if (Status s = read(sector, std::span(before_).subspan(gathered)); s.failed()) {
      before_.resize(gathered);
      return s;
    }
    changed_.insert(changed_.end(), before_.begin() + static_cast<std::ptrdiff_t>(gathered),
                    before_.end());
  } else if (!in_gathered(sector)) {
    if (Status s = write_out(); s.failed()) return s;
    before_.resize(sector_bytes_);
    if (Status s = read(sector, before_); s.failed()) return s;
    changed_ = before_;
    sector_at_ = sector;
    changes_ = 0;
    first_ = sector_bytes_;
    end_ = 0;
  }
  const std::uint64_t at = offset - sector_at_;
  ++changes_;
  std::copy(data.begin(), data.end(), changed_.begin() + static_cast<std::ptrdiff_t>(at));
  first_ = std::min(first_, at);
  end_ = std::max(end_, at + data.size());
  for (Sector* read : {&read_[0], &read_[1], &ahead_})
    if (read->at != NONE && offset >= read->at &&
        offset + data.size() <= read->at + read->bytes.size())
      std::copy(data.begin(), data.end(),
                read->bytes.begin() + static_cast<std::ptrdiff_t>(offset - read->at));
  return Status::ok();
}

void DirectorySectors::rely_on(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (sector_at_ == NONE || in_gathered(block_of(offset, sector_bytes_))) return;
  relied_on_.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Status DirectorySectors::write_out() {
  if (sector_at_ == NONE) return failure_;
  const std::uint64_t sector = sector_at_;
  sector_at_ = NONE;
  // The sectors, and the bytes relied on where they all lie in them and the sector after them,
  // in one read; where that read fails, or they lie elsewhere, each is read on its own, which
  // tells the one that fails.
  const std::uint64_t gathered = before_.size();
  std::uint64_t end = sector + gathered;
  bool together = true;
  for (const auto& [offset, bytes] : relied_on_) {
    together =
        together && offset >= sector && offset + bytes.size() <= sector + gathered + sector_bytes_;
    end = std::max<std::uint64_t>(end, offset + bytes.size());
  }
  std::vector<std::uint8_t> now(together ? end - sector : gathered);
  Status written = readable_.read(*device_, sector, now);
  bool same = false;
  if (together && !written.failed()) {
    same = std::equal(before_.begin(), before_.end(), now.begin());
    for (const auto& [offset, bytes] : relied_on_)
      same = same && std::equal(bytes.begin(), bytes.end(),
                                now.begin() + static_cast<std::ptrdiff_t>(offset - sector));
  } else {
    if (now.size() != gathered) {
      now.resize(gathered);
      written = readable_.read(*device_, sector, now);
    }
    same = now == before_;
    for (const auto& [offset, bytes] : relied_on_) {
      if (!same || written.failed()) break;
      now.resize(bytes.size());
      written = readable_.read(*device_, offset, now);
      same = now == bytes;
    }
  }
  relied_on_.clear();
  if (!written.failed() && !same)
    written = Status::fail(DOS_GENERAL_FAILURE,
                           "the directory changed on the disk before they could be written");
  // A write over several sectors that fails may have put some of them on the disk first.
  bool partly = false;
  if (!written.failed() &&
      !device_->write(sector + first_,
                      std::span<const std::uint8_t>(changed_).subspan(first_, end_ - first_))) {
    written = Status::fail(DOS_ACCESS_DENIED, device_->error());
    partly = (end_ - 1) / sector_bytes_ != first_ / sector_bytes_;
  }
  if (written.failed()) {
    // The sets that had reached these sectors were told done: say how many are not on the disk.
    const char* lost = partly ? "may not be" : changes_ == 1 ? "is not" : "are not";
    failure_ =
        Status::fail(written.code,
                     "the changes could not be written: " + written.reason + "; " +
                         (changes_ == 1 ? std::string("the entry set last")
                                        : "the " + std::to_string(changes_) + " entries set last") +
                         " " + lost + " on the disk");
    for (Sector* read : {&read_[0], &read_[1], &ahead_})
      read->at = NONE;  // they hold them
  }
  return failure_;
}

}  // namespace attrbyte::storage
