/*
 * Builds a two-certificate chain for a server key and puts length prefixes on frames. Chain
 * serializes each certificate's details first and signs exactly those bytes, so a change to the
 * details makes the signature stale until Resign runs again.
 */
#include "support/fakewa/certs.hpp"

namespace fakewa {

using tessera::keys::Key32;
using tessera::proto::CertChain;

namespace {

std::string details(uint32_t serial, uint32_t issuerSerial, const Key32& key) {
  CertChain::NoiseCertificate::Details d;
  d.set_serial(serial);
  d.set_issuerserial(issuerSerial);
  d.set_key(key.data(), key.size());
  d.set_notbefore(0);
  d.set_notafter(4102444800);  // 2100-01-01
  return d.SerializeAsString();
}

}  // namespace

TestPKI TestPKI::Generate() { return TestPKI{tessera::keys::NewKeyPair(), tessera::keys::NewKeyPair()}; }

void Resign(CertChain::NoiseCertificate& cert, const Key32& priv) {
  const std::string& d = cert.details();
  auto sig = tessera::keys::SignMessage(priv, std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  cert.set_signature(sig.data(), sig.size());
}

CertChain TestPKI::Chain(const Key32& leafKey, const ChainParams& p) const {
  CertChain chain;
  auto* inter = chain.mutable_intermediate();
  inter->set_details(details(p.IntermediateSerial, p.IntermediateIssuerSerial, Intermediate.Pub));
  Resign(*inter, Root.Priv);
  // The intermediate's details hold the public half of the key that signs the leaf, which links
  // the two certificates.
  auto* leaf = chain.mutable_leaf();
  leaf->set_details(details(p.LeafSerial, p.LeafIssuerSerial, leafKey));
  Resign(*leaf, Intermediate.Priv);
  return chain;
}

tessera::socket::Bytes Prefixed(tessera::socket::ByteView frame) {
  tessera::socket::Bytes out;
  out.reserve(frame.size() + 3);
  // The length must fit 24 bits. A 300-byte frame (0x00012C) gets the prefix 00 01 2C.
  out.push_back(static_cast<uint8_t>(frame.size() >> 16));
  out.push_back(static_cast<uint8_t>(frame.size() >> 8));
  out.push_back(static_cast<uint8_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace fakewa
