// SHA-1 (FIPS 180-4), HMAC-SHA1 (RFC 2104) and the PKCS#12 derivation (RFC 7292 appendix B.2).
#include "script/runtime/hashing.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <new>

namespace {

constexpr int64_t BLOCK = 64;

inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t LoadBig(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void StoreBig(uint8_t* p, uint32_t x) {
    p[0] = static_cast<uint8_t>(x >> 24);
    p[1] = static_cast<uint8_t>(x >> 16);
    p[2] = static_cast<uint8_t>(x >> 8);
    p[3] = static_cast<uint8_t>(x);
}

// One round: the schedule word for round t (computed in place from t = 16 on), the rotation of
// the five working words expressed by the argument order.
#define SHA1_W(t)                                                                                                 \
    ((t) < 16 ? w[(t)]                                                                                            \
              : (w[(t) & 15] = Rotl(w[((t) - 3) & 15] ^ w[((t) - 8) & 15] ^ w[((t) - 14) & 15] ^ w[(t) & 15], 1)))
#define SHA1_ROUND(a, b, c, d, e, f, k, t)                                                                          \
    do {                                                                                                          \
        e += Rotl(a, 5) + (f) + (k) + SHA1_W(t);                                                                  \
        b = Rotl(b, 30);                                                                                          \
    } while (0)
#define SHA1_FIVE(f, k, t)                                                                                        \
    do {                                                                                                          \
        SHA1_ROUND(a, b, c, d, e, f(b, c, d), k, (t));                                                            \
        SHA1_ROUND(e, a, b, c, d, f(a, b, c), k, (t) + 1);                                                        \
        SHA1_ROUND(d, e, a, b, c, f(e, a, b), k, (t) + 2);                                                        \
        SHA1_ROUND(c, d, e, a, b, f(d, e, a), k, (t) + 3);                                                        \
        SHA1_ROUND(b, c, d, e, a, f(c, d, e), k, (t) + 4);                                                        \
    } while (0)

inline uint32_t Choose(uint32_t b, uint32_t c, uint32_t d) {
    return d ^ (b & (c ^ d));
}
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) {
    return b ^ c ^ d;
}
inline uint32_t Majority(uint32_t b, uint32_t c, uint32_t d) {
    return (b & c) | (d & (b | c));
}

void CompressBlock(uint32_t* h, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 20; t += 5) SHA1_FIVE(Choose, 0x5A827999u, t);
    for (int t = 20; t < 40; t += 5) SHA1_FIVE(Parity, 0x6ED9EBA1u, t);
    for (int t = 40; t < 60; t += 5) SHA1_FIVE(Majority, 0x8F1BBCDCu, t);
    for (int t = 60; t < 80; t += 5) SHA1_FIVE(Parity, 0xCA62C1D6u, t);
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

#undef SHA1_FIVE
#undef SHA1_ROUND
#undef SHA1_W

void CompressScalar(uint32_t* h, const uint8_t* data, int64_t blocks) {
    for (int64_t i = 0; i < blocks; ++i) CompressBlock(h, data + i * BLOCK);
}

// The same compression with the processor's SHA instructions: four rounds per instruction, the
// message schedule four words at a time.  W(g) for group g >= 4 is
// msg2(msg1(W(g-4), W(g-3)) ^ W(g-2), W(g-1)); the E input of group g is nexte of the state that
// entered group g-1.
#define SHA1_GROUP(g, f)                                                                                          \
    do {                                                                                                          \
        if ((g) >= 4)                                                                                             \
            w[(g) & 3] = _mm_sha1msg2_epu32(                                                                      \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[(g) & 3], w[((g) + 1) & 3]), w[((g) + 2) & 3]),                \
                w[((g) + 3) & 3]);                                                                                \
        const __m128i e = _mm_sha1nexte_epu32(previous, w[(g) & 3]);                                              \
        previous = abcd;                                                                                          \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                                   \
    } while (0)

__attribute__((target("sha,ssse3,sse4.1"))) void CompressHardware(uint32_t* h, const uint8_t* data, int64_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (int64_t i = 0; i < blocks; ++i, data += BLOCK) {
        const __m128i abcdSaved = abcd, e0Saved = e0;
        __m128i w[4];
        for (int k = 0; k < 4; ++k)
            w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), mask);
        __m128i previous = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, w[0]), 0);
        SHA1_GROUP(1, 0);
        SHA1_GROUP(2, 0);
        SHA1_GROUP(3, 0);
        SHA1_GROUP(4, 0);
        SHA1_GROUP(5, 1);
        SHA1_GROUP(6, 1);
        SHA1_GROUP(7, 1);
        SHA1_GROUP(8, 1);
        SHA1_GROUP(9, 1);
        SHA1_GROUP(10, 2);
        SHA1_GROUP(11, 2);
        SHA1_GROUP(12, 2);
        SHA1_GROUP(13, 2);
        SHA1_GROUP(14, 2);
        SHA1_GROUP(15, 3);
        SHA1_GROUP(16, 3);
        SHA1_GROUP(17, 3);
        SHA1_GROUP(18, 3);
        SHA1_GROUP(19, 3);
        e0 = _mm_sha1nexte_epu32(previous, e0Saved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

bool HasShaInstructions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
}

using CompressRoutine = void (*)(uint32_t* h, const uint8_t* data, int64_t blocks);
CompressRoutine g_compress = HasShaInstructions() ? CompressHardware : CompressScalar;

} // namespace

void Sha1Init(Sha1Context* context) {
    static const uint32_t INITIAL[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::memcpy(context->state, INITIAL, sizeof INITIAL);
    context->countLow = context->countHigh = 0;
    context->buffered = 0;
}

bool Sha1SelectHardware(bool wanted) {
    const bool available = HasShaInstructions();
    g_compress = wanted && available ? CompressHardware : CompressScalar;
    return wanted && available;
}

void Sha1Compress(const uint8_t* data, int64_t length, Sha1Context* context) {
    g_compress(context->state, data, length / BLOCK);
    const uint64_t count = (uint64_t{context->countHigh} << 32 | context->countLow) + static_cast<uint64_t>(length);
    context->countLow = static_cast<uint32_t>(count);
    context->countHigh = static_cast<uint32_t>(count >> 32);
}

void Sha1Update(Sha1Context* context, const uint8_t* data, int64_t length) {
    if (length <= 0) return;
    if (context->buffered) {
        const int64_t take = BLOCK - context->buffered < length ? BLOCK - context->buffered : length;
        std::memcpy(context->buffer + context->buffered, data, static_cast<size_t>(take));
        context->buffered += static_cast<uint32_t>(take);
        data += take, length -= take;
        if (context->buffered < BLOCK) return;
        Sha1Compress(context->buffer, BLOCK, context);
        context->buffered = 0;
    }
    const int64_t whole = length & ~(BLOCK - 1);
    if (whole) Sha1Compress(data, whole, context);
    std::memcpy(context->buffer, data + whole, static_cast<size_t>(length - whole));
    context->buffered = static_cast<uint32_t>(length - whole);
}

void Sha1Final(Sha1Context* context, uint8_t* digest) {
    const uint32_t n = context->buffered;
    const uint64_t bits = ((uint64_t{context->countHigh} << 32 | context->countLow) + n) * 8;
    const int64_t total = n < 56 ? BLOCK : 2 * BLOCK;
    uint8_t* b = context->buffer;
    b[n] = 0x80;
    std::memset(b + n + 1, 0, static_cast<size_t>(total - n - 1));
    StoreBig(b + total - 8, static_cast<uint32_t>(bits >> 32));
    StoreBig(b + total - 4, static_cast<uint32_t>(bits));
    Sha1Compress(b, total, context);
    for (int i = 0; i < 5; ++i) StoreBig(digest + 4 * i, context->state[i]);
    context->buffered = 0;
}

void Sha1(const uint8_t* data, int64_t length, uint8_t* digest) {
    Sha1Context c;
    Sha1Init(&c);
    Sha1Update(&c, data, length);
    Sha1Final(&c, digest);
}

uint32_t HmacSha1(const uint8_t* key, int64_t keyLength, const uint8_t* data, int64_t dataLength, uint8_t* out) {
    uint8_t block[BLOCK] = {};
    if (keyLength > BLOCK) Sha1(key, keyLength, block);
    else if (keyLength > 0) std::memcpy(block, key, static_cast<size_t>(keyLength));
    uint8_t pad[BLOCK];
    for (int i = 0; i < BLOCK; ++i) pad[i] = block[i] ^ 0x36;
    Sha1Context c;
    Sha1Init(&c);
    Sha1Compress(pad, BLOCK, &c);
    Sha1Update(&c, data, dataLength);
    uint8_t inner[SHA1_DIGEST_BYTES];
    Sha1Final(&c, inner);
    for (int i = 0; i < BLOCK; ++i) pad[i] = block[i] ^ 0x5C;
    Sha1Init(&c);
    Sha1Compress(pad, BLOCK, &c);
    Sha1Update(&c, inner, SHA1_DIGEST_BYTES);
    Sha1Final(&c, out);
    return 0;
}

namespace {

// Fills `out` (a multiple of 64 bytes) with copies of data, the last one truncated.
void Repeat(uint8_t* out, int64_t outLength, const uint8_t* data, int64_t length) {
    for (int64_t at = 0; at < outLength; at += length)
        std::memcpy(out + at, data, static_cast<size_t>(outLength - at < length ? outLength - at : length));
}

int64_t RoundToBlocks(int64_t length) {
    return length > 0 ? (length + BLOCK - 1) / BLOCK * BLOCK : 0;
}

// a = SHA-1(a), n times: a 20-byte message is one padded block, compressed from the initial
// state without the buffering of a context.
void RehashDigest(uint8_t* a, uint32_t n) {
    uint8_t block[BLOCK] = {};
    std::memcpy(block, a, SHA1_DIGEST_BYTES);
    block[SHA1_DIGEST_BYTES] = 0x80;
    block[BLOCK - 2] = (SHA1_DIGEST_BYTES * 8) >> 8;
    block[BLOCK - 1] = (SHA1_DIGEST_BYTES * 8) & 0xFF;
    Sha1Context c;
    for (uint32_t i = 0; i < n; ++i) {
        Sha1Init(&c);
        g_compress(c.state, block, 1);
        for (int j = 0; j < 5; ++j) StoreBig(block + 4 * j, c.state[j]);
    }
    std::memcpy(a, block, SHA1_DIGEST_BYTES);
}

} // namespace

uint32_t DeriveKeyPkcs12(uint8_t identifier, const uint8_t* password, int64_t passwordLength, const uint8_t* salt,
                         int64_t saltLength, uint32_t iterations, uint8_t* out, int64_t outLength) {
    const int64_t s = RoundToBlocks(saltLength), p = RoundToBlocks(passwordLength);
    uint8_t* buffer = new (std::nothrow) uint8_t[static_cast<size_t>(BLOCK + s + p)];
    if (!buffer) return 8;
    std::memset(buffer, identifier, BLOCK);
    uint8_t* i = buffer + BLOCK;
    if (s) Repeat(i, s, salt, saltLength);
    if (p) Repeat(i + s, p, password, passwordLength);
    const int64_t iLength = s + p;
    if (iterations == 0) iterations = 1;
    for (int64_t written = 0; written < outLength;) {
        uint8_t a[SHA1_DIGEST_BYTES];
        Sha1(buffer, BLOCK + iLength, a);
        if (iterations > 1) RehashDigest(a, iterations - 1);
        const int64_t remaining = outLength - written;
        if (remaining <= SHA1_DIGEST_BYTES) {
            std::memcpy(out + written, a, static_cast<size_t>(remaining));
            break;
        }
        std::memcpy(out + written, a, SHA1_DIGEST_BYTES);
        written += SHA1_DIGEST_BYTES;
        uint8_t b[BLOCK];
        Repeat(b, BLOCK, a, SHA1_DIGEST_BYTES);
        for (int64_t j = 0; j < iLength; j += BLOCK) {
            uint32_t carry = 1;
            for (int64_t k = BLOCK - 1; k >= 0; --k) {
                carry += uint32_t{i[j + k]} + b[k];
                i[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    delete[] buffer;
    return 0;
}
