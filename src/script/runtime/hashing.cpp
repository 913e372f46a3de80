// SHA-1, HMAC-SHA1 and the PKCS#12 derivation with SHA-1, through OpenSSL.
#include "script/runtime/hashing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <climits>
#include <cstring>

namespace {

EVP_MD_CTX* DigestOf(Sha1Context* context) {
    return static_cast<EVP_MD_CTX*>(context->digest);
}

bool FitsInt(int64_t length) {
    return length >= 0 && length <= INT_MAX;
}

// The derivation with neither password nor salt, which OpenSSL refuses (it cannot allocate an
// empty I): every block is A = SHA-1 applied `rounds` times to the 64 identifier bytes, since
// there is no I for the blocks between to change.
void DeriveWithoutInput(uint8_t identifier, int rounds, uint8_t* out, int64_t outLength) {
    uint8_t d[64];
    std::memset(d, identifier, sizeof d);
    uint8_t a[SHA1_DIGEST_BYTES];
    Sha1(d, sizeof d, a);
    for (int i = 1; i < rounds; ++i) Sha1(a, sizeof a, a);
    for (int64_t at = 0; at < outLength; at += SHA1_DIGEST_BYTES)
        std::memcpy(out + at, a, static_cast<size_t>(outLength - at < SHA1_DIGEST_BYTES ? outLength - at : SHA1_DIGEST_BYTES));
}

} // namespace

bool Sha1Init(Sha1Context* context) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        md = nullptr;
    }
    context->digest = md;
    return md != nullptr;
}

void Sha1Update(Sha1Context* context, const uint8_t* data, int64_t length) {
    if (length > 0 && context->digest) EVP_DigestUpdate(DigestOf(context), data, static_cast<size_t>(length));
}

void Sha1Final(Sha1Context* context, uint8_t* digest) {
    unsigned int written = 0;
    if (context->digest) EVP_DigestFinal_ex(DigestOf(context), digest, &written);
    EVP_MD_CTX_free(DigestOf(context));
    context->digest = nullptr;
}

void Sha1(const uint8_t* data, int64_t length, uint8_t* digest) {
    static const uint8_t EMPTY = 0;
    EVP_Digest(length > 0 ? data : &EMPTY, length > 0 ? static_cast<size_t>(length) : 0, digest, nullptr, EVP_sha1(),
               nullptr);
}

uint32_t HmacSha1(const uint8_t* key, int64_t keyLength, const uint8_t* data, int64_t dataLength, uint8_t* out) {
    // OpenSSL wants a key pointer even for an empty key, and an int key length.
    static const uint8_t EMPTY = 0;
    if (!FitsInt(keyLength) || dataLength < 0) return 8;
    unsigned int written = 0;
    if (!HMAC(EVP_sha1(), keyLength > 0 ? key : &EMPTY, static_cast<int>(keyLength), dataLength > 0 ? data : &EMPTY,
              static_cast<size_t>(dataLength), out, &written))
        return 8;
    return 0;
}

uint32_t DeriveKeyPkcs12(uint8_t identifier, const uint8_t* password, int64_t passwordLength, const uint8_t* salt,
                         int64_t saltLength, uint32_t iterations, uint8_t* out, int64_t outLength) {
    static uint8_t empty = 0;
    if (outLength <= 0) return 0;
    if (!FitsInt(passwordLength) || !FitsInt(saltLength) || !FitsInt(outLength) || iterations > INT_MAX) return 8;
    // The library's input pointers are not const, but it does not write through them.
    unsigned char* pass = passwordLength > 0 ? const_cast<uint8_t*>(password) : &empty;
    unsigned char* s = saltLength > 0 ? const_cast<uint8_t*>(salt) : &empty;
    const int rounds = iterations == 0 ? 1 : static_cast<int>(iterations);
    if (passwordLength == 0 && saltLength == 0) {
        DeriveWithoutInput(identifier, rounds, out, outLength);
        return 0;
    }
    if (PKCS12_key_gen_uni(pass, static_cast<int>(passwordLength), s, static_cast<int>(saltLength), identifier, rounds,
                           static_cast<int>(outLength), out, EVP_sha1()) != 1)
        return 8;
    return 0;
}
