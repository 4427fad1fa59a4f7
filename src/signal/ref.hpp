#pragma once
// RAII owners for the Signal library's reference-counted objects and buffers.
#include <signal_protocol.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessera::libsignal {

// Owns one reference to a library object (session_record, ec_public_key ...).
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller already holds.
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) SIGNAL_REF(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  // Takes an extra reference to a borrowed object.
  static Ref Share(T* p) {
    if (p) SIGNAL_REF(p);
    return Ref(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_) SIGNAL_UNREF(p_);
    p_ = nullptr;
  }
  // For out-parameters of library calls: drops the current object first.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Owns a signal_buffer; key material is wiped on free.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(signal_buffer* b) : b_(b) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  ~Buffer() { reset(); }

  signal_buffer* get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  signal_buffer* release() { return std::exchange(b_, nullptr); }
  void reset() {
    if (b_) signal_buffer_bzero_free(b_);
    b_ = nullptr;
  }
  signal_buffer** out() {
    reset();
    return &b_;
  }
  std::span<const uint8_t> span() const {
    if (!b_) return {};
    return {signal_buffer_const_data(b_), signal_buffer_len(b_)};
  }
  std::vector<uint8_t> ToVector() const {
    auto s = span();
    return {s.begin(), s.end()};
  }

 private:
  signal_buffer* b_ = nullptr;
};

}  // namespace tessera::libsignal
