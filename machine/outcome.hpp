// The failure flag and the numeric code that every fallible routine of the system returns.
#pragma once

#include <cstdint>

namespace attrbyte {

// A routine's result: a code, and the failure flag that is set exactly when the code is not 0
// (the parser's PR_OK and the decimal converter's DEC_OK are both 0). A caller can always read
// the code itself, PR_CONTINUE included, which is reported as a failure.
struct [[nodiscard]] Outcome {
  std::uint16_t code = 0;

  constexpr bool failed() const { return code != 0; }
  friend constexpr bool operator==(Outcome, Outcome) = default;
};

}  // namespace attrbyte
