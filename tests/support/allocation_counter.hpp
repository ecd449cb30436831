// Counts the calls of the global operator new made by the test program.
#pragma once

#include <cstdint>

namespace attrbyte::testing {

std::uint64_t allocations();

// Allocations made while it lived: AllocationScope scope; ...; EXPECT_EQ(scope.count(), 0u);
class AllocationScope {
 public:
  AllocationScope() : start_(allocations()) {}
  std::uint64_t count() const { return allocations() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace attrbyte::testing
