#pragma once
// The codec counts bytes in 32 bits, as the protocol's length fields do. A size or sum that does
// not fit is refused with std::length_error before any memory is touched, so that no count wraps.
#include <cstddef>
#include <cstdlib>
#include <string>

// Raised by the standard library itself: a throw expression here would reference the
// exception's type information, which MinGW then exports from the DLL as if it were ours.
[[noreturn]] inline void RefuseSize() {
  std::string().reserve(std::string().max_size() + 1);  // throws std::length_error
  std::abort();
}

inline unsigned Size32(std::size_t n) {
  if (n > ~0u) RefuseSize();
  return static_cast<unsigned>(n);
}

inline unsigned AddSizes(unsigned a, unsigned b) {
  if (b > ~0u - a) RefuseSize();
  return a + b;
}
