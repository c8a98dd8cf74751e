// GoogleTest printers: results and words print as hex words and debug forms, not raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "loomwire/error.hpp"

namespace loomwire {

inline std::string hex(std::uint32_t word) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << word;
  return out.str();
}

inline void PrintTo(const ExchangeError& error, std::ostream* out) { *out << to_string(error); }

template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  if (!result) {
    *out << "error " << to_string(result.error());
  } else if constexpr (std::is_void_v<T>) {
    *out << "ok";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    *out << hex(*result);
  } else {
    *out << ::testing::PrintToString(*result);
  }
}

}  // namespace loomwire
