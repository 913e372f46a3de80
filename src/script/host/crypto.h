// Cryptography beneath the Crypt natives (OpenSSL): random bytes, SHA-1 and SHA-256 digests,
// RSA keys held in memory, their import from PKCS#8 (plain or password-protected), X.509
// public-key and PKCS#1 public-key data, PKCS#1 v1.5 encryption, and a self-signed X.509
// certificate for a key.
//
// Contract:
//  - Results are 0 or the Windows code of a CryptoAPI-style failure (CRYPT_* below);
//    CRYPT_KEY_UNREADABLE when no form decodes, CRYPT_PASSWORD_NEEDED when the data is an
//    encrypted private key and no password was given.
//  - A CryptKey belongs to its creator and is freed with CryptFreeKey; keys are never written
//    to any store.
//  - Secrets that pass through here (passwords, decrypted key data) are wiped before their
//    memory is freed.
//  - RSA keys are at least CRYPT_MIN_RSA_BITS long: shorter ones are refused when generated and
//    when imported (CRYPT_KEY_TOO_SHORT).  A generation can be stopped through its stop word
//    (the engine's abort request): it then ends with CRYPT_STOPPED and no key.
//  - RSA encryption is PKCS#1 v1.5 (RSAES-PKCS1-v1_5, as CryptEncrypt without flags does), kept
//    because scripts and their peers expect that form; it returns the ciphertext in
//    little-endian byte order, as CryptoAPI hands it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct CryptKey;

constexpr uint32_t CRYPT_FAILURE = 0x80090020u;       // NTE_FAIL
constexpr uint32_t CRYPT_BAD_LENGTH = 0x80090004u;    // NTE_BAD_LEN
constexpr uint32_t CRYPT_BAD_FLAGS = 0x80090009u;     // NTE_BAD_FLAGS (unusable key length)
constexpr uint32_t CRYPT_BAD_KEY = 0x80090003u;       // NTE_BAD_KEY
constexpr uint32_t CRYPT_NO_PRIVATE_KEY = 0x8009000Du; // NTE_NO_KEY: signing with a public key
constexpr uint32_t CRYPT_BAD_PASSWORD = 0x80090005u;  // NTE_BAD_DATA: the password does not decrypt
constexpr uint32_t CRYPT_KEY_UNREADABLE = 0xFFFF0001u;
constexpr uint32_t CRYPT_PASSWORD_NEEDED = 0xFFFF0002u;
constexpr uint32_t CRYPT_KEY_TOO_SHORT = 0xFFFF0003u;
constexpr uint32_t CRYPT_STOPPED = 0xFFFF0004u;

constexpr int64_t CRYPT_MIN_RSA_BITS = 2048;

constexpr uint32_t CRYPT_DIGEST_SHA1 = 1, CRYPT_DIGEST_SHA256 = 2;
constexpr uint32_t CRYPT_MAX_DIGEST = 32;

uint32_t CryptRandom(void* out, size_t count);
// digest receives 20 or 32 bytes; *length their count.
uint32_t CryptDigest(uint32_t algorithm, const void* data, size_t count, uint8_t* digest, uint32_t* length);

// stop: null, or a word whose change to non-zero ends the generation.
uint32_t CryptGenerateRsa(int64_t bits, const std::atomic<uint32_t>* stop, CryptKey** out);
uint32_t CryptPublicCopy(const CryptKey* key, CryptKey** out);
// Tries the forms in order: encrypted PKCS#8 (password-based triple DES with SHA-1, 20-byte
// salt, 1024 iterations), PKCS#8, X.509 public-key info, PKCS#1 public key.  password: UTF-8,
// null when none was given.
uint32_t CryptImportKey(const uint8_t* data, size_t count, const char* password, size_t passwordLength,
                        CryptKey** out);
void CryptFreeKey(CryptKey* key);

// The size of the encrypted form of any data the key accepts (the modulus length).
size_t CryptEncryptedSize(const CryptKey* key);
// PKCS#1 v1.5 encryption into `out` (CryptEncryptedSize bytes), little-endian.
uint32_t CryptRsaEncrypt(const CryptKey* key, const uint8_t* data, size_t count, uint8_t* out);

// A DER X.509 v3 certificate for the key, signed with it (SHA-256, random serial); times in
// seconds since 1970 (UTC).
uint32_t CryptCertificate(const CryptKey* key, int64_t notBefore, int64_t notAfter, std::string* der);

// Key text in any of the forms key data is exchanged in (PEM, base64, hexadecimal, or the bytes
// themselves) to bytes; false when nothing is left.
bool CryptTextToBytes(const char* text, size_t count, std::string* out);
// Wipes a buffer that held a secret.
void CryptWipe(void* data, size_t count);
