#pragma once
// The Sec-WebSocket-Accept value a server answers a client's Sec-WebSocket-Key with, for the
// raw-socket peers of the tests and benchmarks that write their upgrade answer by hand.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace aster::testing {

inline std::string wsAcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  char out[64];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace aster::testing
