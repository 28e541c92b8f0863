#pragma once
// Random bytes from the system's cryptographic generator.
#include <cstdint>
#include <span>

namespace ql_core {

// Fills `out`. Without randomness identifiers and secrets could repeat, so a generator that
// fails ends the process.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace ql_core
