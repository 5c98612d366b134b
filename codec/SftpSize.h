#pragma once
// The codec counts bytes in 32 bits, as the protocol's length fields do. A size or sum that does
// not fit is refused with std::length_error before any memory is touched, so that no count wraps.
#include <cstddef>
#include <stdexcept>

inline unsigned Size32(std::size_t n) {
  if (n > ~0u) throw std::length_error("more than 4 GiB in one count");
  return static_cast<unsigned>(n);
}

inline unsigned AddSizes(unsigned a, unsigned b) {
  if (b > ~0u - a) throw std::length_error("more than 4 GiB in one count");
  return a + b;
}
