#pragma once
// The process's one secp256k1 context and the address of a public key, for signing here and
// for the simulated exchange's signature recovery.
#include <secp256k1.h>

#include <string>

namespace aster {

// Blinded once; read-only afterwards, so any thread may use it.
const secp256k1_context* secpContext();
// "0x" + 40 lowercase hex digits: the last 20 bytes of keccak(the bare 64-byte point).
std::string addressOf(const secp256k1_pubkey& pub);

}  // namespace aster
