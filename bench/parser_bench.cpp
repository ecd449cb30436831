// The cost of a parse: parse_parameters on the attribute command's table for short, typical and
// 126-character command tails, on a grouped table, and on texts up to 65,520 characters (the cost
// per character must stay flat); decimal_to_binary; and a disk-image lookup in a directory of
// 10,000 entries.
//
// Each benchmark reports bytes/s over the text and the heap allocations per iteration (0 expected).
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "command/attribute_command.hpp"
#include "parser/parser.hpp"
#include "parser/table_builder.hpp"
#include "storage/device/memory_image.hpp"
#include "storage/fat/fat_volume.hpp"
#include "storage/fat_builder.hpp"
#include "support/allocation_counter.hpp"

namespace {

using namespace attrbyte;
using namespace attrbyte::parser;

constexpr std::uint16_t kData = 0x2000;
constexpr std::uint16_t kRequest = 0x0010;
constexpr std::uint16_t kText = 0x0081;
constexpr std::uint16_t kTextSegment = 0x5000;

// OPT=(n,n,X=h) groups of decimal values, then two positional strings.
constexpr Parameter kGrouped[] = {
    {.kind = ParamKind::keyword_group, .name = "OPT", .shortest = 1, .members = 2},
    {.kind = ParamKind::positional,  // ordinals 1 to 9, room for 20 values
     .first = 1,
     .last = 9,
     .length = 2,
     .types = VT_DECIMAL,
     .options = OPT_SIGNED | OPT_REPEATABLE,
     .area_size = 41},
    {.kind = ParamKind::keyword,
     .name = "X",
     .length = 1,
     .types = VT_HEX,
     .options = OPT_REPEATABLE | OPT_HEADER,
     .area_size = 101},
    {.kind = ParamKind::switch_name,
     .name = "QUIET",
     .shortest = 1,
     .length = 1,
     .types = VT_STRING},
    {.kind = ParamKind::positional, .first = 1, .length = 20, .types = VT_STRING},
    {.kind = ParamKind::positional, .first = 2, .length = 20, .types = VT_STRING},
};

// A repeatable keyword K with room for 16,380 one-byte values, for texts of any length. Its area
// is not pre-filled, so that every length pays the same per character.
constexpr Parameter kKeyword[] = {
    {.kind = ParamKind::keyword,
     .name = "K",
     .length = 1,
     .types = VT_DECIMAL,
     .options = OPT_REPEATABLE | OPT_KEEP_CONTENTS,
     .area_size = 0x8001},
};

void run(benchmark::State& state, std::span<const Parameter> params, const std::string& text) {
  Memory m;
  const TableBuild built = build_table(m, kData, TableDescription{.params = params}, kRequest);
  if (built.failed()) state.SkipWithError(built.reason());
  // At the normalised address: a text of up to 65,520 characters fits there, while offsets of
  // the segment as given would wrap after 65,536 - 81h bytes.
  m.write_bytes(normalize_address(kTextSegment, kText), text);
  ParseRequest r(m, Far{kData, built.request});
  r.text_offset() = kText;
  r.text_segment() = kTextSegment;
  r.text_length() = static_cast<std::uint16_t>(text.size());
  Parser parser(m, kData);
  if (parser.parse_parameters(built.request).failed()) state.SkipWithError("the parse failed");
  const std::uint64_t before = attrbyte::testing::allocations();
  for (auto _ : state)  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(parser.parse_parameters(built.request));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(attrbyte::testing::allocations() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The attribute command's own data area and table, and its tail in the program segment prefix.
class NoDos : public DosServices {
  AttributeReply get_attributes(const Memory&, Far) override { return {}; }
  Outcome set_attributes(const Memory&, Far, std::uint16_t) override { return {}; }
  void display_character(std::uint8_t) override {}
};

void run_attribute_command_parse(benchmark::State& state, const std::string& tail) {
  Memory m;
  NoDos dos;
  command::AttributeCommand command(m, dos, kData, kTextSegment);
  command.load();
  if (!set_command_tail(m, kTextSegment, tail) || command.parse_tail().failed())
    state.SkipWithError("the parse failed");
  const std::uint64_t before = attrbyte::testing::allocations();
  for (auto _ : state)  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(command.parse_tail());
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(attrbyte::testing::allocations() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}

std::string tail_126() {
  std::string text = " " + std::string(63, 'N') + " 2F /NOMSG";
  text.resize(126, ' ');
  return text;
}

void BM_AttributeShort(benchmark::State& s) {
  run_attribute_command_parse(s, " a.b");
}
void BM_AttributeTypical(benchmark::State& s) {
  run_attribute_command_parse(s, " test.txt 21 /nomsg");
}
void BM_Attribute126(benchmark::State& s) {
  run_attribute_command_parse(s, tail_126());
}
void BM_Grouped(benchmark::State& s) {
  run(s, kGrouped, " OPT=(1,-2,X=1F) OPT=(3 4) /QUIET first 'second one'");
}

// "K=1 " repeated: the same tokens at every length, so the time per character compares.
void BM_KeywordText(benchmark::State& s) {
  std::string text;
  while (text.size() + 4 <= static_cast<std::size_t>(s.range(0)))
    text += "K=1 ";
  run(s, kKeyword, text);
}

void BM_DecimalToBinary(benchmark::State& state) {
  Memory m;
  m.write_bytes(Far{kData, 0x0100}, "-2147483648 ");
  decimal::DecimalConverter converter;
  const std::uint64_t before = attrbyte::testing::allocations();
  for (auto _ : state)  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(
        converter.decimal_to_binary(m, kData, 0x0100, 0, 0x0200, 0, decimal::DEC_TEXT));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(attrbyte::testing::allocations() - before) /
                         static_cast<double>(state.iterations()));
}

BENCHMARK(BM_AttributeShort);
BENCHMARK(BM_AttributeTypical);
BENCHMARK(BM_Attribute126);
BENCHMARK(BM_Grouped);
BENCHMARK(BM_KeywordText)->Arg(128)->Arg(4096)->Arg(65520);
BENCHMARK(BM_DecimalToBinary);

// The last of 10,000 files in one directory of a FAT16 volume, read from memory.
void BM_ImageLookup(benchmark::State& state) {
  using namespace attrbyte;
  using namespace attrbyte::storage;
  const storage::testing::Geometry geometry = storage::testing::Geometry::fat16();
  storage::testing::SparseImage sparse(12u << 20);
  storage::testing::FatBuilder fat(sparse, geometry);
  const std::uint32_t dir = fat.mkdir(storage::testing::FatBuilder::kRoot, "BIG");
  char name[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(name, sizeof name, "F%07d.TXT", i);
    fat.file(dir, name, 0x20);
  }
  std::vector<std::uint8_t> bytes(sparse.size());
  for (const auto& [offset, value] : sparse.written())
    bytes[offset] = value;
  MemoryImage image{std::span<const std::uint8_t>(bytes)};
  const DosPath path = storage::testing::dos_path("\\BIG\\F0009999.TXT");
  if (get_image_attributes(image, 0, path).status.failed())
    state.SkipWithError("the lookup failed");
  const std::uint64_t before = attrbyte::testing::allocations();
  for (auto _ : state)  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(get_image_attributes(image, 0, path));
  // The image layer is the host's and may allocate its buffers.
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(attrbyte::testing::allocations() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ImageLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
