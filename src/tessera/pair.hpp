#pragma once
// Linking this device to an account by QR code: the QR channel the
// application reads, and the two server requests that drive the pairing
// (pair-device with the references to show, pair-success with the signed
// device identity once the phone has scanned a code).
#include <cstdint>
#include <span>
#include <string>

#include "tessera/binary/node.hpp"
#include "tessera/qrchan.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/result.hpp"

namespace tessera {

class Client;

// The QR channel of a client that is neither connected nor paired yet. Call
// it before Connect. When ctx ends the channel closes and the client
// disconnects. Fails with ErrClientIsNil, ErrQRAlreadyConnected or
// ErrQRStoreContainsID. End ctx before destroying the client while the
// channel is still open: the client joins the channel's emitter, which
// otherwise waits out the codes' validity.
Result<QRChannel> GetQRChannel(Client* cli, const Context& ctx);

// Adds the "pair-device" and "pair-success" requests to the client's "iq"
// routing. Called once while the client is built.
void installPairHandlers(Client& cli);

void handlePairDevice(Client& cli, const binary::Node& node);
void handlePairSuccess(Client& cli, const binary::Node& node);

// Checks, countersigns, saves and confirms the device identity of a
// pair-success request. Replies to the server with a pair error on every
// failure.
Error handlePair(Client& cli, const Context& ctx, std::span<const uint8_t> deviceIdentityBytes,
                 const std::string& reqID, const std::string& businessName, const std::string& platform,
                 const types::JID& jid, const types::JID& lid);

// The error reply to a pairing request.
binary::Node pairErrorNode(const std::string& reqID, int code, const std::string& text);

}  // namespace tessera
