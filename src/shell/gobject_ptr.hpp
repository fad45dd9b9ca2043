// RAII for GObject references, for values with ref/unref functions of their own, and for GLib-allocated
// memory.
#pragma once

#include <glib-object.h>

#include <utility>

namespace dhv::shell {

// A reference to a reference-counted value: released when its owner goes. A copy holds a reference of its
// own, so that a value can travel with work that std::function carries.
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
class GRefPtr {
 public:
  GRefPtr() = default;
  // Takes over a reference the caller owns.
  explicit GRefPtr(T* p) : p_(p) {}
  static GRefPtr ref(T* p) { return GRefPtr(p ? Ref(p) : nullptr); }
  ~GRefPtr() { reset(); }
  GRefPtr(GRefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRefPtr& operator=(GRefPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRefPtr(const GRefPtr& o) : p_(o.p_ ? Ref(o.p_) : nullptr) {}
  GRefPtr& operator=(const GRefPtr& o) {
    if (this != &o) *this = GRefPtr(o);
    return *this;
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) Unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <class T>
T* object_ref(T* p) {
  return static_cast<T*>(g_object_ref(p));
}
template <class T>
void object_unref(T* p) {
  g_object_unref(p);
}
}  // namespace detail

// A GObject reference. Not for a floating reference (a widget not yet in a container): that one is for the
// container to sink.
template <class T>
using GObjectPtr = GRefPtr<T, detail::object_ref<T>, detail::object_unref<T>>;

// g_free on scope exit.
struct GCharPtr {
  gchar* p = nullptr;
  ~GCharPtr() { g_free(p); }
  GCharPtr() = default;
  explicit GCharPtr(gchar* s) : p(s) {}
  GCharPtr(const GCharPtr&) = delete;
  GCharPtr& operator=(const GCharPtr&) = delete;
};

// g_error_free on scope exit; pass out() to a GLib call.
struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
};

}  // namespace dhv::shell
