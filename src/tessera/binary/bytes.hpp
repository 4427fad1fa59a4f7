#pragma once
// Bytes: an immutable byte string that shares ownership of its storage. A
// decoded node's byte contents point into the frame buffer they were read
// from and keep that buffer alive, so decoding never copies payloads and a
// node stays valid for as long as it lives. Copies are cheap (one reference).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::binary {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's bytes.
  Bytes(std::vector<uint8_t> v)  // NOLINT: implicit on purpose
  {
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // Copies the bytes.
  static Bytes Copy(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(std::vector<uint8_t>(b, b + n));
  }
  static Bytes Copy(std::string_view s) { return Copy(s.data(), s.size()); }
  // A view of n bytes at p that keeps owner alive.
  static Bytes Shared(std::shared_ptr<const void> owner, const uint8_t* p, size_t n) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = p;
    b.size_ = n;
    return b;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string ToString() const { return std::string(view()); }
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }
  // The sub-range [off, off+n) sharing the same owner; the caller checks bounds.
  Bytes Slice(size_t off, size_t n) const { return Shared(owner_, data_ + off, n); }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  bool operator==(const Bytes& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessera::binary
