#pragma once
// Connects the library's store callbacks to a ProtocolStore for the length of
// one operation. The first error a callback meets is kept, so the operation
// reports the store's own error rather than the library's bare result code.
#include <string>

#include "signal/protocol_store.hpp"

namespace tessera::libsignal {

class StoreBridge {
 public:
  StoreBridge(ProtocolStore& store, const Context& ctx);
  ~StoreBridge();
  StoreBridge(const StoreBridge&) = delete;
  StoreBridge& operator=(const StoreBridge&) = delete;

  // Null when the library could not allocate the store context.
  signal_protocol_store_context* get() const { return sc_; }

  // The error of a failed library call: the callback's error when one was
  // kept, else the result code's error.
  Error Fail(int code) const;

  // Used by the callbacks.
  ProtocolStore& store() { return store_; }
  const Context& ctx() const { return ctx_; }
  int Keep(Error err);

  // Hands the library rec the next time it loads the session of addr, once,
  // instead of reading the store again: for a record the caller just loaded
  // under the same lock and transaction, so it cannot be stale.
  void PreloadSession(const ProtocolAddress& addr, SessionRecordPtr rec);
  // The preloaded record of addr, taken out; null when there is none.
  SessionRecordPtr TakePreloaded(const ProtocolAddress& addr);

 private:
  ProtocolAddress preloadedAddr_;
  SessionRecordPtr preloaded_;
  ProtocolStore& store_;
  const Context& ctx_;
  Error err_;
  signal_protocol_store_context* sc_ = nullptr;
};

// The library's address for addr; it points into addr, which must outlive it.
signal_protocol_address LibraryAddress(const ProtocolAddress& addr);
ProtocolAddress FromLibraryAddress(const signal_protocol_address* addr);

}  // namespace tessera::libsignal
