// The engine's hashing module: SHA-1, HMAC-SHA1 and the PKCS#12 key derivation with SHA-1, for
// the cryptographic natives (the key and initialisation vector of a password-encrypted private
// key; keyed digests with a key held as plain bytes).  The digests come from the OpenSSL library
// that the engine links for its TLS and CryptoAPI layers; this module only adapts the lengths
// and result codes of the engine.
//
// Contract:
//  - Computations on caller-owned memory; nothing is shared between calls, so any thread may
//    call them.  Digests are 20 bytes, big-endian word by word as SHA-1 defines them.
//  - A Sha1Context owns an OpenSSL digest context from Sha1Init until Sha1Final, which writes
//    the digest and releases it.  Sha1Init returns false (and the context owns nothing) when
//    memory runs out.
//  - HmacSha1 and DeriveKeyPkcs12 return 0, or 8 when the computation cannot run (memory, or a
//    length beyond what the library takes); on 8 the output is left unwritten.
//  - DeriveKeyPkcs12: identifier 1 gives key material, 2 an initialisation vector, 3 an
//    integrity key; an iteration count of 0 acts as 1.
#pragma once

#include <cstdint>

struct Sha1Context {
    void* digest = nullptr; // the OpenSSL digest context, owned between Sha1Init and Sha1Final
};

constexpr int64_t SHA1_DIGEST_BYTES = 20;

bool Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const uint8_t* data, int64_t length);
void Sha1Final(Sha1Context* context, uint8_t* digest);
// One-shot digest.
void Sha1(const uint8_t* data, int64_t length, uint8_t* digest);

uint32_t HmacSha1(const uint8_t* key, int64_t keyLength, const uint8_t* data, int64_t dataLength, uint8_t* out);
uint32_t DeriveKeyPkcs12(uint8_t identifier, const uint8_t* password, int64_t passwordLength, const uint8_t* salt,
                         int64_t saltLength, uint32_t iterations, uint8_t* out, int64_t outLength);
