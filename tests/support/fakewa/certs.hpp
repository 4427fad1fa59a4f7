#pragma once
// The test server's identity: a root key (the client is given its public
// half), an intermediate key and certificate chains for a server static key,
// signed with XEdDSA like the real ones.
#include <cstdint>

#include "tessera/proto/handshake.pb.h"
#include "tessera/socket/crypto.hpp"
#include "tessera/util/keys/keys.hpp"

namespace fakewa {

struct ChainParams {
  uint32_t IntermediateSerial = 1;
  uint32_t IntermediateIssuerSerial = 0;
  uint32_t LeafSerial = 2;
  uint32_t LeafIssuerSerial = 1;
};

struct TestPKI {
  tessera::keys::KeyPair Root;
  tessera::keys::KeyPair Intermediate;

  static TestPKI Generate();
  // A chain whose leaf carries leafKey, signed root -> intermediate -> leaf.
  tessera::proto::CertChain Chain(const tessera::keys::Key32& leafKey, const ChainParams& p = {}) const;
};

// Re-signs a certificate's details with priv (after a test edited them).
void Resign(tessera::proto::CertChain::NoiseCertificate& cert, const tessera::keys::Key32& priv);

// 3-byte big-endian length, then the frame.
tessera::socket::Bytes Prefixed(tessera::socket::ByteView frame);

}  // namespace fakewa
