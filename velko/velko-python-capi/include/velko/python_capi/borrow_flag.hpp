// BorrowFlag: the access flag every object of the module carries. Calls that only read the
// object hold a shared guard; calls that take its content out (close) hold the exclusive one.
// A conflicting call fails at once, never waits: a shared guard while the exclusive one is
// held raises RuntimeError "Already mutably borrowed", an exclusive guard while any is held
// "Already borrowed". The flag itself is a lock-free counter, usable without the interpreter
// lock; the guards raise, so they are taken with it held.
#pragma once

#include <atomic>

namespace velko::python_capi {

class BorrowFlag {
 public:
  class Shared {
   public:
    explicit Shared(BorrowFlag& flag);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag& flag_;
  };
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag& flag_;
  };

 private:
  static constexpr int kExclusive = -1;
  // Shared holders counted; kExclusive while the exclusive guard is held.
  std::atomic<int> state_{0};
};

}  // namespace velko::python_capi
