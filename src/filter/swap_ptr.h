// A pointer read on the data path without locks while a writer now and then replaces it. The
// object it replaces is freed as soon as no reader that could have seen it is still running:
// readers register in one of two slots for the generation they start in, and the writer flips the
// generation and waits for the old slot to drain (a tiny read-copy-update).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin::filter {

template <typename T>
class SwapPtr {
 public:
  // Keeps the object it returns alive until it goes out of scope. Hold it briefly: the
  // writer waits for it.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { slot_->fetch_sub(1, std::memory_order_release); }
    const T* get() const { return ptr_; }

   private:
    friend class SwapPtr;
    Guard(std::atomic<int64_t>* slot, const T* ptr) : slot_(slot), ptr_(ptr) {}
    std::atomic<int64_t>* slot_;
    const T* ptr_;
  };

  SwapPtr() = default;
  SwapPtr(const SwapPtr&) = delete;
  SwapPtr& operator=(const SwapPtr&) = delete;
  ~SwapPtr() { delete current_.load(); }

  Guard Read() const {
    for (;;) {
      uint64_t g = gen_.load();
      auto& slot = slots_[g & 1].readers;
      slot.fetch_add(1);
      // A flip in between means the writer may already be waiting on the other slot.
      if (gen_.load() == g) return Guard(&slot, current_.load());
      slot.fetch_sub(1, std::memory_order_release);
    }
  }

  void Store(std::unique_ptr<const T> next) {
    std::lock_guard lock(writer_);
    const T* old = current_.exchange(next.release());
    uint64_t g = gen_.load();
    gen_.store(g + 1);
    auto& slot = slots_[g & 1].readers;
    while (slot.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }

 private:
  struct alignas(64) paddedCount {
    mutable std::atomic<int64_t> readers{0};
  };
  alignas(64) std::atomic<const T*> current_{nullptr};
  std::atomic<uint64_t> gen_{0};
  mutable paddedCount slots_[2];
  std::mutex writer_;
};

}  // namespace tavrin::filter
