#include <velko/python_capi/borrow_flag.hpp>

#include <velko/python_capi/error.hpp>

namespace velko::python_capi {

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
  int seen = flag_.state_.load(std::memory_order_relaxed);
  do {
    if (seen == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag_.state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

BorrowFlag::Shared::~Shared() { flag_.state_.fetch_sub(1, std::memory_order_release); }

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
  int expected = 0;
  if (!flag_.state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
    raise(PyExc_RuntimeError, "Already borrowed");
  }
}

BorrowFlag::Exclusive::~Exclusive() { flag_.state_.store(0, std::memory_order_release); }

}  // namespace velko::python_capi
