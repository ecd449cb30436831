// A device for a dry run: its writes are kept in memory above another device and never reach it.
//
// Reads see the writes made so far, so the file systems above work on what a real run would have
// written, and refuse what they would refuse; flush() writes nothing, and everything kept is gone
// with the object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

class RehearsalImage final : public ImageDevice {
 public:
  explicit RehearsalImage(ImageDevice& below) : below_(below) {}

  std::uint64_t size() const override { return below_.size(); }
  std::uint32_t logical_sector_size() const override { return below_.logical_sector_size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // Nothing reaches the device below.
  bool flush() override { return true; }

  // How many blocks of BLOCK bytes the writes so far have touched, for tests.
  std::size_t blocks_kept() const { return kept_.size(); }
  static constexpr std::uint64_t BLOCK = 512;

 private:
  ImageDevice& below_;
  // Each block written, as a whole: its bytes from below with the writes laid over them.
  std::map<std::uint64_t, std::array<std::uint8_t, BLOCK>> kept_;
};

}  // namespace attrbyte::storage
