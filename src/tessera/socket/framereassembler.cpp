/*
 * Walks each message with a shrinking view, either starting a frame from its prefix or topping up
 * the one carried over from earlier calls. Whatever is incomplete when a message runs out stays in
 * the members, so messages must be fed in stream order.
 */
#include "tessera/socket/framereassembler.hpp"

#include "tessera/socket/constants.hpp"

namespace tessera::socket {

bool FrameReassembler::Process(ByteView msg, const Emit& emit) {
  // Declared outside the loop because msg may point into it for the rest of the call.
  Bytes joined;
  while (!msg.empty()) {
    if (!partialHeader_.empty()) {
      joined = std::move(partialHeader_);
      partialHeader_.clear();
      joined.insert(joined.end(), msg.begin(), msg.end());
      msg = joined;
    }
    if (incomingLength_ == 0) {
      if (msg.size() < FrameLengthSize) {
        partialHeader_.assign(msg.begin(), msg.end());
        log_->Warnf("Received partial header (report if this happens often)");
        return true;
      }
      // Big-endian: bytes 0, 1, 2 give 258.
      size_t length = (size_t{msg[0]} << 16) | (size_t{msg[1]} << 8) | size_t{msg[2]};
      msg = msg.subspan(FrameLengthSize);
      if (msg.size() >= length) {
        Bytes frame(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(length));
        msg = msg.subspan(length);
        if (!emit(std::move(frame))) return false;
        continue;
      }
      // A zero-length frame never gets here: it is complete at once.
      incoming_.assign(msg.begin(), msg.end());
      incoming_.reserve(length);
      incomingLength_ = length;
      receivedLength_ = msg.size();
      return true;
    }
    // With a length of 10 and 4 bytes held, 6 are missing; an 8-byte message completes the frame
    // and leaves 2 bytes, kept as a partial prefix.
    size_t missing = incomingLength_ - receivedLength_;
    if (msg.size() >= missing) {
      incoming_.insert(incoming_.end(), msg.begin(), msg.begin() + static_cast<ptrdiff_t>(missing));
      msg = msg.subspan(missing);
      Bytes frame = std::move(incoming_);
      incoming_ = Bytes();
      incomingLength_ = 0;
      receivedLength_ = 0;
      if (!emit(std::move(frame))) return false;
      continue;
    }
    incoming_.insert(incoming_.end(), msg.begin(), msg.end());
    receivedLength_ += msg.size();
    return true;
  }
  return true;
}

}  // namespace tessera::socket
