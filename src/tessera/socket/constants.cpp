/*
 * Holds the definitions behind the transport's extern constants: the connection header, the Noise
 * pattern name, the root certificate key and the shared socket errors.
 */
#include "tessera/socket/constants.hpp"

#include "tessera/binary/token/token.hpp"

namespace tessera::socket {

const std::array<uint8_t, 4> WAConnHeader = {'W', 'A', WAMagicValue,
                                             static_cast<uint8_t>(binary::token::DictVersion)};

// The name has 28 characters, and the zeros fill it to SHA-256's 32-byte output. Noise pads a name
// this short rather than hashing it.
const std::array<uint8_t, 32> NoisePattern = {'N', 'o', 'i', 's', 'e', '_', 'X', 'X', '_', '2', '5',
                                              '5', '1', '9', '_', 'A', 'E', 'S', 'G', 'C', 'M', '_',
                                              'S', 'H', 'A', '2', '5', '6', 0,   0,   0,   0};

const std::array<uint8_t, 32> WACertPubKey = {
    0x14, 0x23, 0x75, 0x57, 0x4d, 0x0a, 0x58, 0x71, 0x66, 0xaa, 0xe7, 0x1e, 0xbe, 0x51, 0x64, 0x37,
    0xc4, 0xa2, 0x8b, 0x73, 0xe3, 0x69, 0x5c, 0x6c, 0xe1, 0xf7, 0xf9, 0x54, 0x5d, 0xa8, 0xee, 0x6b};

const Error ErrFrameTooLarge = Error::New("frame too large");
const Error ErrSocketClosed = Error::New("frame socket is closed");
const Error ErrSocketAlreadyOpen = Error::New("frame socket is already open");

}  // namespace tessera::socket
