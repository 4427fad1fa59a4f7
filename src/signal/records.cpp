/*
 * Creates the blank records that stand for absent rows; both functions return a bare Ref with no
 * room for an error, so a failed creation prints a message and aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "signal/context.hpp"
#include "signal/protocol_store.hpp"

namespace tessera::libsignal {

SessionRecordPtr NewSessionRecord() {
  SessionRecordPtr rec;
  if (session_record_create(rec.out(), nullptr, GlobalContext()) != SG_SUCCESS) {
    std::fputs("out of memory creating a session record\n", stderr);
    std::abort();
  }
  return rec;
}

SenderKeyRecordPtr NewSenderKeyRecord() {
  SenderKeyRecordPtr rec;
  if (sender_key_record_create(rec.out(), GlobalContext()) != SG_SUCCESS) {
    std::fputs("out of memory creating a sender key record\n", stderr);
    std::abort();
  }
  return rec;
}

}  // namespace tessera::libsignal
