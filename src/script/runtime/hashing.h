// The engine's own hashing module: SHA-1, HMAC-SHA1 and the PKCS#12 key derivation with SHA-1,
// for the cryptographic natives (the key and initialisation vector of a password-encrypted
// private key; keyed digests with a key held as plain bytes).
//
// Contract:
//  - Pure computations on caller-owned memory; nothing is shared between calls, so any thread
//    may call them.  Digests are 20 bytes, written big-endian word by word.
//  - Sha1Compress takes whole 64-byte blocks straight from the input (32-bit words loaded
//    big-endian, no allocation) and adds their length to the byte count.
//  - Sha1Final pads inside the context's own two-block buffer: one final block when fewer than
//    56 bytes wait in it, two otherwise.
//  - DeriveKeyPkcs12 allocates one scratch buffer (D || S || P); it returns 8 when that
//    allocation fails (nothing is written), else 0.  An iteration count of 0 acts as 1.
//    Identifier 1 gives key material, 2 an initialisation vector, 3 an integrity key.
#pragma once

#include <cstdint>

struct Sha1Context {
    uint32_t state[5];     // H0..H4
    uint32_t countLow;     // bytes compressed, low half
    uint32_t countHigh;    // high half
    uint32_t buffered;     // bytes waiting in buffer, 0 to 64 between steps
    uint8_t buffer[128];   // two blocks, so that the final padding never needs a third
};

constexpr int64_t SHA1_DIGEST_BYTES = 20;

void Sha1Init(Sha1Context* context);
// Compresses length bytes (a multiple of 64) into the state part of the context.
void Sha1Compress(const uint8_t* data, int64_t length, Sha1Context* context);
// Adds data: whole blocks straight from the input, the remainder kept in the buffer.
void Sha1Update(Sha1Context* context, const uint8_t* data, int64_t length);
void Sha1Final(Sha1Context* context, uint8_t* digest);
// Chooses the compression: the processor's SHA instructions when wanted and present (the
// default), else the portable rounds.  True when the instructions are in use.
bool Sha1SelectHardware(bool wanted);
// One-shot digest.
void Sha1(const uint8_t* data, int64_t length, uint8_t* digest);

uint32_t HmacSha1(const uint8_t* key, int64_t keyLength, const uint8_t* data, int64_t dataLength, uint8_t* out);
uint32_t DeriveKeyPkcs12(uint8_t identifier, const uint8_t* password, int64_t passwordLength, const uint8_t* salt,
                         int64_t saltLength, uint32_t iterations, uint8_t* out, int64_t outLength);
