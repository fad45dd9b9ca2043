// A process-wide value stored once and then only read, from any thread; the first store wins.
#pragma once

#include <mutex>
#include <optional>

namespace dhv {

template <class T>
class SetOnce {
 public:
  // Stores `v` unless a value is already held; true when this call stored it.
  bool set(const T& v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = v;
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void reset_for_tests() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace dhv
