/*
 * Take reuses the most recently returned spare of the size class that the length falls in, and
 * allocates only when that class has none left. Give files a buffer back by its capacity. Trim
 * frees the oldest spares in each class, down to the low-water mark that Take records.
 */
#include "magicsock/datagram_pool.h"

#include <algorithm>

namespace tavrin::magicsock {

DatagramPool::DatagramPool(size_t maxFree, size_t smallReserve)
    : small_{kSmallDatagramSize, smallReserve, {}}, large_{kDatagramBufferSize, 0, {}} {
  small_.spare.reserve(maxFree);
  large_.spare.reserve(maxFree);
}

DatagramBuffer DatagramPool::Take(size_t length) {
  sizeClass& c = classFor(length);
  if (c.spare.empty()) {
    made_++;
    held_ += c.size;
    return DatagramBuffer{std::make_unique_for_overwrite<uint8_t[]>(c.size), c.size};
  }
  DatagramBuffer b = std::move(c.spare.back());
  c.spare.pop_back();
  c.fewestSpare = std::min(c.fewestSpare, c.spare.size());
  return b;
}

void DatagramPool::Give(DatagramBuffer buf) {
  if (!buf.bytes) return;
  sizeClass& c = buf.capacity == small_.size ? small_ : large_;
  c.spare.push_back(std::move(buf));
}

size_t DatagramPool::trimClass(sizeClass& c) {
  // The oldest spares are at the front; the fewest spares seen are the ones no Take reached.
  size_t idle = std::min(c.fewestSpare, c.spare.size());
  size_t aboveReserve = c.spare.size() > c.reserve ? c.spare.size() - c.reserve : 0;
  // With the large class (reserve 0), ten spares whose count fell to four since the last Trim give
  // idle 4, so the four oldest buffers go and 4×65535 bytes are freed.
  size_t drop = std::min(idle, aboveReserve);
  c.spare.erase(c.spare.begin(), c.spare.begin() + static_cast<std::ptrdiff_t>(drop));
  c.fewestSpare = c.spare.size();
  held_ -= drop * c.size;
  return drop * c.size;
}

size_t DatagramPool::Trim() { return trimClass(small_) + trimClass(large_); }

}  // namespace tavrin::magicsock
