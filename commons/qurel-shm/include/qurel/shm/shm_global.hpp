// ShmGlobal<T>: a process-wide shared-memory value created on first use and finalised by an
// ExitSequence (the process's, at normal exit, unless another is given). States: absent,
// live, finalised, refused (first used after the sequence closed). A global enlists in the
// sequence before its value is constructed, so a global created while another is being
// constructed is finalised first.
// Uses hold the global's lock for reading; construction and finalisation hold it
// exclusively. Always take a global's lock before any lock inside its value.
// A failed construction leaves the global absent: that access gets the error, the next one
// tries again. Process-wide globals are never destroyed (their values are, by finalisation).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/exit_sequence.hpp>

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qurel::shm {

enum class GlobalState { absent, live, finalised, refused };

namespace detail {

// The state machine of a global, independent of its value's type.
class GlobalBase {
 public:
  GlobalBase(const GlobalBase&) = delete;
  GlobalBase& operator=(const GlobalBase&) = delete;

  const std::string& name() const { return name_; }
  GlobalState state() const;

 protected:
  GlobalBase(std::string_view name, ExitSequence& sequence) : name_(name), sequence_(sequence) {}
  ~GlobalBase();

  // The read lock of a live global, constructing the value when absent. Errors: the
  // construction's error, or "Shared-memory global {} is finalised..." / "... was refused...".
  QResult<std::shared_lock<std::shared_mutex>> acquire();
  // The read lock when live; nothing otherwise. Never constructs.
  std::optional<std::shared_lock<std::shared_mutex>> acquire_if_live();

  // Called with the lock held exclusively.
  virtual QResult<void> construct_value() = 0;
  virtual void destroy_value() = 0;

 private:
  friend class qurel::shm::ExitSequence;
  // Drops the value (if any) and marks the global finalised.
  void finalise();

  // Constant after construction.
  const std::string name_;
  ExitSequence& sequence_;
  // The lock of the global; guards the fields below and the value. A plain std::shared_mutex,
  // not a capability of the thread-safety analysis: acquire() hands its read lock out to the
  // caller's Use, which the analysis cannot follow.
  mutable std::shared_mutex mutex_;
  GlobalState state_ = GlobalState::absent;
  bool enlisted_ = false;
};

}  // namespace detail

template <class T>
class ShmGlobal final : public detail::GlobalBase {
 public:
  // Fills the empty slot with the value, or returns why it could not.
  using Constructor = std::function<QResult<void>(std::optional<T>& slot)>;

  // A use of the live value; the global stays live (finalisation waits) while it lives.
  class Use {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class ShmGlobal;
    Use(std::shared_lock<std::shared_mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    T* value_;
  };

  // A constructor that emplaces T(args...) and cannot fail.
  template <class... Args>
  static Constructor emplacing(Args... args) {
    return [args...](std::optional<T>& slot) -> QResult<void> {
      slot.emplace(args...);
      return {};
    };
  }

  ShmGlobal(std::string_view name, Constructor construct, ExitSequence& sequence = ExitSequence::process())
      : GlobalBase(name, sequence), construct_(std::move(construct)) {}

  // The value, created on first use. Errors as GlobalBase::acquire.
  QResult<Use> use() {
    auto lock = acquire();
    if (!lock) {
      return std::unexpected(std::move(lock.error()));
    }
    return Use(std::move(*lock), &*value_);
  }

  // The value when it is live; nothing when absent, finalised or refused. Never creates.
  std::optional<Use> use_if_live() {
    auto lock = acquire_if_live();
    if (!lock) {
      return std::nullopt;
    }
    return Use(std::move(*lock), &*value_);
  }

 private:
  QResult<void> construct_value() override {
    auto made = construct_(value_);
    if (!made) {
      value_.reset();
    }
    return made;
  }
  void destroy_value() override { value_.reset(); }

  Constructor construct_;
  // Guarded by the global's lock.
  std::optional<T> value_;
};

}  // namespace qurel::shm
