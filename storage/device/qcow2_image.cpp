/*
 * Turns reads of a virtual disk into reads of the image file beneath it. The header is judged
 * first, from its bytes and the file's size alone; open() then builds an object only from a header
 * that is neither refused nor passed on, and loads the checked L1 table. Each read walks from L1
 * entry to L2 table to cluster, and copies inflated bytes, fills zeros or reads the file according
 * to the L2 entry. L2 tables, inflated clusters and a scratch buffer are kept in members that
 * reads change without a lock, so calls on one image must not overlap.
 */
#include "storage/device/qcow2_image.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if ATTRBYTE_ZLIB
#include <zlib.h>
#endif

#include "storage/device/big_endian.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint8_t MAGIC[] = {'Q', 'F', 'I', 0xfb};
constexpr std::size_t V2_HEADER = 72;
constexpr std::size_t V3_HEADER = 104;  // through header_length
// With at least 9 bits the shifts by cluster_bits - 8 and cluster_bits - 3 further down stay
// positive.
constexpr std::uint32_t MIN_CLUSTER_BITS = 9;
constexpr std::uint32_t MAX_CLUSTER_BITS = 21;  // qemu's own limit, 2 MiB
// qemu's limit of the L1 table, 32 MiB of entries.
constexpr std::uint64_t MAX_L1_ENTRIES = std::uint64_t{1} << 22;

// Incompatible feature bits (header bytes 72 to 79).
constexpr std::uint64_t DIRTY = 1 << 0;
constexpr std::uint64_t CORRUPT = 1 << 1;
constexpr std::uint64_t EXTERNAL_DATA_FILE = 1 << 2;
constexpr std::uint64_t COMPRESSION_TYPE = 1 << 3;
constexpr std::uint64_t EXTENDED_L2 = 1 << 4;

// An L1 entry's L2 table offset and an L2 entry's cluster offset: bits 9 to 55.
constexpr std::uint64_t OFFSET_MASK = 0x00fffffffffffe00;
constexpr std::uint64_t COMPRESSED = std::uint64_t{1} << 62;
constexpr std::uint64_t READS_AS_ZERO = 1;  // a standard cluster's bit 0, version 3 only

// The L2 tables held at once; a walk of a folder needs one or two.
constexpr std::uint64_t L2_CACHE_BYTES = std::uint64_t{4} << 20;
// The compressed clusters held inflated: as many as fill 1 MiB, but two at the least and no
// more than are quickly looked through.
constexpr std::uint64_t INFLATED_BYTES = std::uint64_t{1} << 20;
constexpr std::uint64_t MAX_INFLATED = 16;

constexpr std::uint64_t SECTOR = 512;

// The L1 entries that map a disk of `size` bytes: each maps a cluster of 8-byte L2 entries,
// each of which maps a cluster.
std::uint64_t l1_entries(std::uint64_t size, std::uint32_t cluster_bits) {
  // An L2 table holds 2^(cluster_bits - 3) entries of 2^cluster_bits bytes each. With 64 KiB
  // clusters that is 2^29, so one L1 entry maps 512 MiB, and a disk of 1 GiB and one byte needs 3.
  // The remainder is tested apart because adding to size in order to round up could overflow.
  const std::uint32_t span_bits = 2 * cluster_bits - 3;
  return (size >> span_bits) + ((size & ((std::uint64_t{1} << span_bits) - 1)) != 0 ? 1 : 0);
}

// Takes the header by value and hands it back, so the fields parsed before the refusal stay filled
// in beside the reason.
Qcow2Header refused(Qcow2Header h, const char* reason) {
  h.refused = reason;
  return h;
}
Qcow2Header passed_on(Qcow2Header h, const char* reason) {
  h.passed_on = reason;
  return h;
}

}  // namespace

// The order of the checks matters: a field is used only once those it depends on have passed. The
// version comes before the cluster size, and the cluster size before it serves as a shift count or
// an alignment.
Qcow2Header read_qcow2_header(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  Qcow2Header h;
  if (head.size() < V2_HEADER) return refused(h, "the qcow2 header is cut short");
  if (!std::equal(std::begin(MAGIC), std::end(MAGIC), head.begin()))
    return refused(h, "the file is not a qcow2 image");
  h.version = be32(&head[4]);
  const std::uint64_t backing_offset = be64(&head[8]);
  const std::uint32_t backing_size = be32(&head[16]);
  h.cluster_bits = be32(&head[20]);
  h.size = be64(&head[24]);
  const std::uint32_t crypt_method = be32(&head[32]);
  h.l1_size = be32(&head[36]);
  h.l1_offset = be64(&head[40]);
  if (h.version != 2 && h.version != 3) return passed_on(h, "a qcow2 version read by qemu only");
  if (h.cluster_bits < MIN_CLUSTER_BITS || h.cluster_bits > MAX_CLUSTER_BITS)
    return refused(h, "the qcow2 header gives a cluster size out of range");
  const std::uint64_t cluster = std::uint64_t{1} << h.cluster_bits;
  if (h.version == 3) {
    if (head.size() < V3_HEADER) return refused(h, "the qcow2 header is cut short");
    const std::uint32_t header_length = be32(&head[100]);
    // The length must cover the fields read here, so a version 3 header that claims less than 104
    // bytes is refused.
    if (header_length < V3_HEADER || header_length % 8 != 0 || header_length > cluster)
      return refused(h, "the qcow2 header gives a header length out of range");
    const std::uint64_t incompatible = be64(&head[72]);
    if ((incompatible & DIRTY) != 0) return passed_on(h, "the image is marked dirty");
    if ((incompatible & CORRUPT) != 0) return passed_on(h, "the image is marked corrupt");
    if ((incompatible & EXTERNAL_DATA_FILE) != 0)
      return passed_on(h, "the image keeps its data in an external data file");
    if ((incompatible & EXTENDED_L2) != 0) return passed_on(h, "the image has extended L2 entries");
    // The compression type (byte 104, where the header holds it) is deflate when 0.
    const bool other_compression =
        header_length > V3_HEADER && head.size() > V3_HEADER && head[V3_HEADER] != 0;
    if ((incompatible & COMPRESSION_TYPE) != 0 || other_compression)
      return passed_on(h, "the image is compressed otherwise than with deflate");
    // Catches each bit that has no name above. An incompatible bit means that a reader which does
    // not know it must not read the image.
    if ((incompatible & ~(DIRTY | CORRUPT | EXTERNAL_DATA_FILE | COMPRESSION_TYPE | EXTENDED_L2)) !=
        0)
      return passed_on(h, "the image has an incompatible feature not read here");
  }
  if (backing_offset != 0 && backing_size != 0) return passed_on(h, "the image has a backing file");
  if (crypt_method != 0) return passed_on(h, "the image is encrypted");
  // A 10 GiB disk with 64 KiB clusters needs 20 entries. As l1_size is held to MAX_L1_ENTRIES and
  // must reach this count, the count is bounded too, and open() allocates at most 32 MiB for the
  // table whatever size the header gives.
  const std::uint64_t needed = l1_entries(h.size, h.cluster_bits);
  if (h.l1_size > MAX_L1_ENTRIES) return refused(h, "the qcow2 L1 table is too large");
  if (h.l1_size < needed) return refused(h, "the qcow2 L1 table is smaller than the disk");
  if ((h.l1_offset & (cluster - 1)) != 0)
    return refused(h, "the qcow2 L1 table is not aligned to a cluster");
  // The offset is compared first so that the subtraction cannot wrap, and l1_size is widened
  // before it is multiplied by 8.
  if (h.l1_offset > file_size || std::uint64_t{h.l1_size} * 8 > file_size - h.l1_offset)
    return refused(h, "the qcow2 L1 table lies past the end of the file");
  return h;
}

bool qcow2_read_here() {
  // ATTRBYTE_ZLIB has to be defined as a number: #if would take a missing macro for 0, but this
  // expression would not compile.
  return ATTRBYTE_ZLIB != 0;
}

Qcow2Opening Qcow2Image::open(std::shared_ptr<ImageDevice> file) {
  Qcow2Opening opening;
  if (!qcow2_read_here()) {
    opening.passed_on = "this build has no zlib to inflate compressed clusters";
    return opening;
  }
  const std::uint64_t file_size = file->size();
  // A file shorter than 112 bytes gives a shorter head, which read_qcow2_header then judges by its
  // length.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 112)));
  if (!file->read(0, head)) {
    opening.refused = file->error();
    return opening;
  }
  const Qcow2Header header = read_qcow2_header(head, file_size);
  if (!header.readable()) {
    opening.refused = header.refused;
    opening.passed_on = header.passed_on;
    return opening;
  }
  // The constructor is private, which rules out make_unique. From here on `file` is empty, and the
  // file is reached through image->file_.
  std::unique_ptr<Qcow2Image> image(new Qcow2Image(std::move(file)));
  image->size_ = header.size / SECTOR * SECTOR;  // qemu's disk too is of whole sectors
  image->version_ = header.version;
  image->cluster_bits_ = header.cluster_bits;
  image->l2_bits_ = header.cluster_bits - 3;
  const std::uint64_t cluster = std::uint64_t{1} << header.cluster_bits;
  // Only the entries that map the disk are read: the table may be longer.
  const std::uint64_t needed = l1_entries(header.size, header.cluster_bits);
  std::vector<std::uint8_t> table(static_cast<std::size_t>(needed * 8));
  if (!image->file_->read(header.l1_offset, table)) {
    opening.refused = image->file_->error();
    return opening;
  }
  image->l1_.resize(static_cast<std::size_t>(needed));
  for (std::size_t i = 0; i < image->l1_.size(); ++i) {
    // The mask drops the flag in bit 63 and the reserved bits, so 0 in l1_ means that no L2 table
    // exists and that whole span reads as zeros.
    const std::uint64_t offset = be64(&table[i * 8]) & OFFSET_MASK;
    if (offset == 0) continue;
    if ((offset & (cluster - 1)) != 0) {
      opening.refused = "a qcow2 L2 table is not aligned to a cluster";
      return opening;
    }
    // A whole table must fit in the file, unlike a data cluster, so l2_table() can read a full
    // cluster at any offset kept in l1_.
    if (offset > file_size || cluster > file_size - offset) {
      opening.refused = "a qcow2 L2 table lies past the end of the file";
      return opening;
    }
    image->l1_[i] = offset;
  }
  opening.image = std::move(image);
  return opening;
}

bool Qcow2Image::fail(std::string reason) {
  error_ = std::move(reason);
  return false;
}

// A null result has two meanings, told apart by `failed`: an unallocated table, which reads as
// zeros, or a failed read. The pointer holds until a later call empties the cache, so callers take
// their entry out at once.
const std::vector<std::uint64_t>* Qcow2Image::l2_table(std::uint64_t index, bool& failed) {
  failed = false;
  if (index >= l1_.size() || l1_[index] == 0) return nullptr;
  if (const auto held = l2_.find(index); held != l2_.end()) return &held->second;
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits_;
  // The cache is emptied whole rather than table by table. With 64 KiB clusters it holds 64
  // tables, which map 32 GiB, and the 65th clears it; with 2 MiB clusters it holds two.
  if (l2_bytes_ + cluster > L2_CACHE_BYTES) {
    l2_.clear();
    l2_bytes_ = 0;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(cluster));
  // Nothing is cached before the read succeeds, so a failed table is tried again at the next call.
  if (!file_->read(l1_[index], bytes)) {
    failed = true;
    fail(file_->error());
    return nullptr;
  }
  std::vector<std::uint64_t> entries(bytes.size() / 8);
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = be64(&bytes[i * 8]);
  l2_bytes_ += cluster;
  return &l2_.emplace(index, std::move(entries)).first->second;
}

bool Qcow2Image::read_file(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = file_->size();
  // If 1000 bytes of the file are left and 4096 are asked for, 1000 are read and 3096 filled with
  // zeros.
  const std::uint64_t inside =
      offset >= end ? 0 : std::min<std::uint64_t>(out.size(), end - offset);
  if (inside != 0 && !file_->read(offset, out.first(static_cast<std::size_t>(inside))))
    return fail(file_->error());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(inside), out.end(), std::uint8_t{0});
  return true;
}

const std::uint8_t* Qcow2Image::inflated_cluster(std::uint64_t entry) {
  for (const Inflated& held : inflated_)
    if (held.entry == entry) return held.bytes.data();
  // The descriptor: the data's offset in its low x bits, then the count of 512-byte sectors it
  // occupies after the one that offset lies in.
  const std::uint32_t x = 62 - (cluster_bits_ - 8);
  // With 64 KiB clusters x is 54: bits 0 to 53 are the offset and bits 54 to 61 the sector count.
  // Unlike a standard entry's, this offset need not be aligned.
  const std::uint64_t offset = entry & ((std::uint64_t{1} << x) - 1);
  const std::uint64_t sectors = (entry >> x) & ((std::uint64_t{1} << (cluster_bits_ - 8)) - 1);
  if (offset >= file_->size()) {
    fail("a compressed qcow2 cluster lies past the end of the file");
    return nullptr;
  }
  // The last sector may be cut short by the file's end.
  const std::uint64_t length =
      std::min((sectors + 1) * SECTOR - (offset % SECTOR), file_->size() - offset);
  // Offset 1000 with a count of 1 gives 2 * 512 - 488 = 536 bytes, up to the sector boundary at
  // 1536. The deflate stream may end before that.
  deflated_.resize(static_cast<std::size_t>(length));
  if (!file_->read(offset, deflated_)) {
    fail(file_->error());
    return nullptr;
  }
  // The slots are made at the first compressed cluster, so an image without any spends no memory
  // on them. 64 KiB clusters give 16 slots, 256 KiB give 4, and 2 MiB give the minimum of 2.
  if (inflated_.empty()) {
    const std::uint64_t cluster = std::uint64_t{1} << cluster_bits_;
    inflated_.resize(static_cast<std::size_t>(
        std::clamp<std::uint64_t>(INFLATED_BYTES / cluster, 2, MAX_INFLATED)));
  }
  Inflated& slot = inflated_[next_slot_];
  // The slot is freed before its bytes are overwritten; otherwise a failure below would leave the
  // old descriptor matching damaged bytes. 0 matches no lookup, since a compressed entry has bit
  // 62 set.
  slot.entry = 0;
  slot.bytes.resize(std::size_t{1} << cluster_bits_);
  bool whole = false;
#if ATTRBYTE_ZLIB
  // Raw deflate with a 4 KiB window, without zlib's header; it must yield one whole cluster.
  z_stream stream{};
  if (inflateInit2(&stream, -12) == Z_OK) {
    stream.next_in = deflated_.data();
    stream.avail_in = static_cast<uInt>(deflated_.size());
    stream.next_out = slot.bytes.data();
    stream.avail_out = static_cast<uInt>(slot.bytes.size());
    const int result = inflate(&stream, Z_FINISH);
    // Z_BUF_ERROR is accepted because the output can be full before inflate has seen the stream's
    // end. A stream that ends early leaves avail_out above 0 and fails.
    whole = (result == Z_STREAM_END || result == Z_BUF_ERROR) && stream.avail_out == 0;
    inflateEnd(&stream);
  }
#endif
  if (!whole) {
    fail("a compressed qcow2 cluster does not inflate to a cluster");
    return nullptr;
  }
  slot.entry = entry;
  // Moves on only after a success, so a slot whose inflation failed is the next to be used.
  next_slot_ = (next_slot_ + 1) % inflated_.size();
  return slot.bytes.data();
}

// Works piece by piece, each piece being a run of bytes from one kind of cluster. On failure the
// pieces before it are already in `out`, and bytes_read_ is not advanced.
bool Qcow2Image::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!whole().holds(offset, out.size())) return fail(PAST_THE_END);
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits_;
  const std::uint64_t entries = std::uint64_t{1} << l2_bits_;
  // The L2 entry of the disk's cluster `index` (0 where its table is unallocated).
  auto entry_of = [&](std::uint64_t index, std::uint64_t& entry) {
    bool failed = false;
    const std::vector<std::uint64_t>* table = l2_table(index >> l2_bits_, failed);
    entry = table != nullptr ? (*table)[index & (entries - 1)] : 0;
    return !failed;
  };
  for (std::size_t done = 0; done < out.size();) {
    const std::uint64_t at = offset + done;
    // With 64 KiB clusters, offset 0x12345 is cluster 1 at 0x2345 within it; its entry is number 1
    // of the L2 table under L1 entry 0.
    const std::uint64_t index = at >> cluster_bits_;
    const std::uint64_t within = at & (cluster - 1);
    std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(cluster - within, out.size() - done));
    std::uint64_t entry = 0;
    if (!entry_of(index, entry)) return false;
    const std::span<std::uint8_t> piece = out.subspan(done);
    const std::uint64_t host = entry & OFFSET_MASK;
    // Must be tested first: in a compressed entry bit 0 and the bits under OFFSET_MASK belong to
    // the descriptor, and mean neither zeros nor a cluster's offset.
    if ((entry & COMPRESSED) != 0) {
      const std::uint8_t* inflated = inflated_cluster(entry);
      if (inflated == nullptr) return false;
      std::memcpy(piece.data(), inflated + within, length);
    } else if ((entry & READS_AS_ZERO) != 0 && version_ == 2) {
      return fail("a qcow2 version 2 image marks a cluster as zeros");
    } else if ((entry & READS_AS_ZERO) != 0 || host == 0) {
      std::fill_n(piece.begin(), length, std::uint8_t{0});
    } else {
      if ((host & (cluster - 1)) != 0) return fail("a qcow2 data cluster is not aligned");
      // Only the cluster's start has to lie in the file; read_file() fills in what the file's end
      // cuts off.
      if (host >= file_->size()) return fail("a qcow2 data cluster lies past the end of the file");
      // The clusters that follow it in the file too, in one read.
      for (std::uint64_t next = index + 1; done + length < out.size(); ++next) {
        std::uint64_t following = 0;
        if (!entry_of(next, following)) return false;
        // If cluster 7 lies at 0x50000 with 64 KiB clusters, cluster 9 joins the run only at
        // 0x70000. Whatever breaks the run is looked up again by the outer loop, which handles it
        // or reports its error.
        const std::uint64_t expected = host + (next - index) * cluster;
        if ((following & (COMPRESSED | READS_AS_ZERO)) != 0 ||
            (following & OFFSET_MASK) != expected || expected >= file_->size())
          break;
        length +=
            static_cast<std::size_t>(std::min<std::uint64_t>(cluster, out.size() - done - length));
      }
      if (!read_file(host + within, piece.first(length))) return false;
    }
    done += length;
  }
  bytes_read_ += out.size();
  return true;
}

bool Qcow2Image::write(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*data*/) {
  return fail("the qcow2 image is open for reading only");
}

}  // namespace attrbyte::storage
