// Handle<T>: owns one reference to a GStreamer object (an element, a bus) or mini object (caps,
// a sample, a message) and releases it on destruction; a copy takes a reference of its own.
// Only references the holder owns go in (`adopt`); a floating reference is sunk first by the
// functions of this library that create objects, so a handle never holds a floating one.
// Thread safety: as GStreamer's reference counting: distinct handles to one object may be used
// and destroyed from any threads; one handle is not shared between threads without a lock.
#pragma once

#include <velko/gst/fwd.hpp>

#include <utility>

namespace velko::gst {

namespace detail::handle {
void object_ref(void* object) noexcept;
void object_unref(void* object) noexcept;
void mini_object_ref(void* object) noexcept;
void mini_object_unref(void* object) noexcept;
}  // namespace detail::handle

template <class T, void (*Ref)(void*) noexcept, void (*Unref)(void*) noexcept>
class Handle {
 public:
  Handle() noexcept = default;
  // Takes over a reference the caller owns; nullptr gives an empty handle.
  static Handle adopt(T* object) noexcept { return Handle(object); }
  // Takes a reference of its own to an object the caller only borrows.
  static Handle borrow(T* object) noexcept {
    if (object != nullptr) {
      Ref(object);
    }
    return Handle(object);
  }

  Handle(const Handle& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) {
      Ref(object_);
    }
  }
  Handle(Handle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Handle& operator=(Handle other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Handle() { reset(); }

  void reset() noexcept {
    if (T* object = std::exchange(object_, nullptr)) {
      Unref(object);
    }
  }
  // Gives the reference back to the caller, who must release it.
  [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }
  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Handle(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

using Element = Handle<GstElement, detail::handle::object_ref, detail::handle::object_unref>;
using Bus = Handle<GstBus, detail::handle::object_ref, detail::handle::object_unref>;
using Caps = Handle<GstCaps, detail::handle::mini_object_ref, detail::handle::mini_object_unref>;
using Sample = Handle<GstSample, detail::handle::mini_object_ref, detail::handle::mini_object_unref>;
using Message = Handle<GstMessage, detail::handle::mini_object_ref, detail::handle::mini_object_unref>;
using Buffer = Handle<GstBuffer, detail::handle::mini_object_ref, detail::handle::mini_object_unref>;

}  // namespace velko::gst
