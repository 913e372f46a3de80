// OpenSSL beneath the Crypt natives: keys are EVP_PKEY objects that live only in memory.
#include "script/host/crypto.h"

#include "script/value/text_forms.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <memory>

// Wraps OpenSSL for key generation, import, encryption, digests and certificates, and gives plain
// status codes back. Keys come from CryptGenerateRsa, CryptImportKey or CryptPublicCopy; each ends
// in Wrap, which admits only RSA keys of sufficient length. The caller owns the resulting CryptKey
// and gives it back through CryptFreeKey. Failing OpenSSL calls mostly return through Done, so
// that their entries do not stay in the thread's error queue.
struct CryptKey {
    EVP_PKEY* key;
};

namespace {

// Generation refuses longer keys, which also keeps the bit count within the int that OpenSSL
// takes.
constexpr int64_t MAX_RSA_BITS = 16384;
constexpr int PBE_SALT_BYTES = 20, PBE_ITERATIONS = 1024;

// Makes a stateless deleter out of a release function, so that each smart pointer type below has
// its own function fixed at compile time.
template <class T, void (*F)(T*)> struct Freer {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// OpenSSL keeps errors in a queue per thread, where leftovers could be mistaken for the cause of a
// later failure. The status passes through unchanged so that this can stand in a return statement.
uint32_t Done(uint32_t status) {
    ERR_clear_error();
    return status;
}

// Takes over the key in every case: it ends up in *out or is freed here, so callers must not free
// it after the call. Null is allowed and counts as unreadable.
uint32_t Wrap(EVP_PKEY* key, CryptKey** out) {
    if (!key) return Done(CRYPT_KEY_UNREADABLE);
    // The kind is tested before the length. A 256-bit elliptic curve key would otherwise be
    // reported as a short RSA key.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return Done(CRYPT_KEY_UNREADABLE);
    }
    if (EVP_PKEY_get_bits(key) < CRYPT_MIN_RSA_BITS) {
        EVP_PKEY_free(key);
        return Done(CRYPT_KEY_TOO_SHORT);
    }
    *out = new (std::nothrow) CryptKey{key};
    if (!*out) {
        EVP_PKEY_free(key);
        return 8;
    }
    return Done(0);
}

// An encrypted private key of the one accepted scheme; null otherwise (*isEncrypted tells
// whether the data was an encrypted private key at all).
X509_SIG* EncryptedKey(const uint8_t* data, size_t count, bool* isEncrypted) {
    const unsigned char* p = data;
    // d2i moves p behind what it has read. The comparison below therefore demands that the
    // structure fills the data exactly; trailing bytes make it something else.
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(count));
    *isEncrypted = sig && p == data + count;
    if (!*isEncrypted) {
        X509_SIG_free(sig);
        return nullptr;
    }
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig, &algorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&oid, &parameterType, &parameter, algorithm);
    // The scheme must have a sequence as its parameter, because the cast below reads it as an
    // ASN1_STRING holding the DER of salt and iteration count.
    bool accepted = OBJ_obj2nid(oid) == NID_pbe_WithSHA1And3_Key_TripleDES_CBC && parameterType == V_ASN1_SEQUENCE;
    if (accepted) {
        const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
        const unsigned char* q = ASN1_STRING_get0_data(sequence);
        PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(sequence));
        accepted = pbe && ASN1_STRING_length(pbe->salt) == PBE_SALT_BYTES &&
                   ASN1_INTEGER_get(pbe->iter) == PBE_ITERATIONS;
        PBEPARAM_free(pbe);
    }
    // An accepted structure passes to the caller, who must free it; a refused one is freed here.
    return accepted ? sig : (X509_SIG_free(sig), nullptr);
}

} // namespace

uint32_t CryptRandom(void* out, size_t count) {
    // RAND_bytes takes an int, so count must not exceed INT32_MAX; NativeCryptRandomize checks
    // this before calling.
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(count)) == 1 ? 0 : Done(CRYPT_FAILURE);
}

// Every algorithm value other than CRYPT_DIGEST_SHA256 selects SHA-1. digest must have room for
// the chosen size, 20 or 32 bytes, and *length is set only on success.
uint32_t CryptDigest(uint32_t algorithm, const void* data, size_t count, uint8_t* digest, uint32_t* length) {
    const EVP_MD* md = algorithm == CRYPT_DIGEST_SHA256 ? EVP_sha256() : EVP_sha1();
    unsigned int n = 0;
    if (EVP_Digest(data, count, digest, &n, md, nullptr) != 1) return Done(CRYPT_FAILURE);
    *length = n;
    return 0;
}

namespace {

// Called by the key generation as it goes; 0 stops it.
int GenerationGoesOn(EVP_PKEY_CTX* context) {
    // Relaxed order is enough because nothing but the flag itself is read. Without a flag the
    // generation runs to its end.
    const auto* stop = static_cast<const std::atomic<uint32_t>*>(EVP_PKEY_CTX_get_app_data(context));
    return stop && stop->load(std::memory_order_relaxed) ? 0 : 1;
}

} // namespace

uint32_t CryptGenerateRsa(int64_t bits, const std::atomic<uint32_t>* stop, CryptKey** out) {
    *out = nullptr;
    if (bits < CRYPT_MIN_RSA_BITS) return CRYPT_KEY_TOO_SHORT;
    // The length must be a whole number of bytes: 2056 passes, while 2052 leaves a remainder of 4
    // and is refused.
    if (bits > MAX_RSA_BITS || bits % 8) return CRYPT_BAD_FLAGS;
    ContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1)
        return Done(CRYPT_FAILURE);
    // The application data is an untyped, non-const pointer, hence the cast; the callback only
    // reads the flag. It must be set before the generation starts, and the flag must outlive the
    // call.
    EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::atomic<uint32_t>*>(stop));
    EVP_PKEY_CTX_set_cb(context.get(), GenerationGoesOn);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1) {
        EVP_PKEY_free(key);
        // A stopped generation and a real failure both come back as an error of keygen, so the
        // flag is read again to tell them apart.
        return Done(stop && stop->load(std::memory_order_relaxed) ? CRYPT_STOPPED : CRYPT_FAILURE);
    }
    return Wrap(key, out);
}

// The key makes a round trip through its public encoding, which has no room for the private
// numbers, so the copy shares nothing with the source and can only encrypt.
uint32_t CryptPublicCopy(const CryptKey* key, CryptKey** out) {
    *out = nullptr;
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key->key, &der);
    if (n <= 0) return Done(CRYPT_BAD_KEY);
    // Decoding moves p, so der keeps the start of the buffer for OPENSSL_free.
    const unsigned char* p = der;
    EVP_PKEY* copy = d2i_PUBKEY(nullptr, &p, n);
    OPENSSL_free(der);
    return copy ? Wrap(copy, out) : Done(CRYPT_BAD_KEY);
}

// Tries the formats in turn: encrypted PKCS #8, plain PKCS #8, a public key with its algorithm,
// and a bare RSA public key. The first that gives a key decides, and Wrap then has the last word
// on kind and length.
uint32_t CryptImportKey(const uint8_t* data, size_t count, const char* password, size_t passwordLength,
                        CryptKey** out) {
    *out = nullptr;
    const long length = static_cast<long>(count);
    bool isEncrypted = false;
    // The structure belongs to this function from here on, so each way out of the block frees it.
    if (X509_SIG* sig = EncryptedKey(data, count, &isEncrypted)) {
        if (!password) {
            X509_SIG_free(sig);
            return Done(CRYPT_PASSWORD_NEEDED);
        }
        PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, password, static_cast<int>(passwordLength));
        X509_SIG_free(sig);
        // A failed decryption is taken as a wrong password, since the scheme and its parameters
        // were checked before.
        if (!info) return Done(CRYPT_BAD_PASSWORD);
        EVP_PKEY* key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info); // wipes the key octets
        return key ? Wrap(key, out) : Done(CRYPT_KEY_UNREADABLE);
    }
    // The data was recognised as an encrypted key, so the plain formats are not tried.
    if (isEncrypted) return Done(CRYPT_KEY_UNREADABLE); // another scheme or parameters
    const unsigned char* p = data;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
        EVP_PKEY* key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
        // If the structure was read but holds no usable key, the remaining formats still get their
        // turn.
        if (key) return Wrap(key, out);
    }
    // An earlier attempt may have moved p, so each one starts again from the beginning of the
    // data.
    p = data;
    if (EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, length)) return Wrap(key, out);
    p = data;
    if (EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length)) return Wrap(key, out);
    return Done(CRYPT_KEY_UNREADABLE);
}

void CryptFreeKey(CryptKey* key) {
    if (!key) return;
    EVP_PKEY_free(key->key);
    delete key;
}

size_t CryptEncryptedSize(const CryptKey* key) {
    return static_cast<size_t>(EVP_PKEY_get_size(key->key));
}

uint32_t CryptRsaEncrypt(const CryptKey* key, const uint8_t* data, size_t count, uint8_t* out) {
    const size_t size = CryptEncryptedSize(key);
    // PKCS #1 v1.5 padding takes at least 11 bytes: a 2048-bit key has 256, so 245 bytes of data
    // fit and 246 are refused.
    if (count + 11 > size) return CRYPT_BAD_LENGTH;
    ContextPtr context(EVP_PKEY_CTX_new(key->key, nullptr));
    size_t written = size;
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(context.get(), out, &written, data, count) != 1 || written != size)
        return Done(CRYPT_FAILURE);
    // OpenSSL writes the most significant byte first, CryptoAPI the least significant; the result
    // is turned round into CryptoAPI's order.
    for (size_t i = 0, j = size - 1; i < j; ++i, --j) std::swap(out[i], out[j]);
    return 0;
}

namespace {

// The first -1 lets OpenSSL measure the text, the second appends the entry at the end, and 0 puts
// it in a name part of its own.
bool AddName(X509_NAME* name, int nid, const char* text) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>(text),
                                      -1, -1, 0) == 1;
}

// The certificate is signed with its own key, so it names itself as issuer: a checker finds the
// signing key in the certificate itself.
bool SetNames(X509* cert) {
    // This pointer leads into the certificate, so the entries take effect there directly and
    // nothing is freed. The issuer is set last because it copies the subject as it stands at that
    // moment.
    X509_NAME* subject = X509_get_subject_name(cert);
    return AddName(subject, NID_dnQualifier, "Wendal") && AddName(subject, NID_countryName, "NO") &&
           AddName(subject, NID_organizationName, "Halvard Software") &&
           AddName(subject, NID_commonName, "Wendal Script Key") && X509_set_issuer_name(cert, subject) == 1;
}

bool AddExtension(X509* cert, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    // The certificate takes a copy, so the extension is freed here whether or not it was added;
    // freeing null does nothing.
    const bool ok = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

bool SetSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // The two steps leave a first byte from 0x01 to 0x7F: 0x80 becomes 0x00 and then 0x01.
    bytes[0] &= 0x7F; // positive
    bytes[0] |= 0x01; // no leading zero byte
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    const bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    return ok;
}

} // namespace

uint32_t CryptCertificate(const CryptKey* key, int64_t notBefore, int64_t notAfter, std::string* der) {
    // OpenSSL allocates a copy of the private exponent when d is null. Only its presence matters,
    // so the copy is wiped and freed at once.
    BIGNUM* d = nullptr;
    const bool hasPrivate = EVP_PKEY_get_bn_param(key->key, "d", &d) == 1;
    BN_clear_free(d);
    if (!hasPrivate) return Done(CRYPT_NO_PRIVATE_KEY);
    CertPtr cert(X509_new());
    // Version numbers start at 0, so 2 means X.509 version 3, which extensions need. The signature
    // covers all the other fields and must therefore come last; a field changed after it would
    // make it invalid.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetSerial(cert.get()) || !SetNames(cert.get()) ||
        !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter)) ||
        X509_set_pubkey(cert.get(), key->key) != 1 ||
        !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation") ||
        X509_sign(cert.get(), key->key, EVP_sha256()) <= 0)
        return Done(CRYPT_FAILURE);
    unsigned char* bytes = nullptr;
    const int n = i2d_X509(cert.get(), &bytes);
    if (n <= 0) return Done(CRYPT_FAILURE);
    der->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    OPENSSL_free(bytes);
    return 0;
}

// Tries the forms from the most specific to the least: a BEGIN/END block, hex, Base64, and finally
// the text's own bytes. False means that a block was incomplete or that nothing came out.
bool CryptTextToBytes(const char* text, size_t count, std::string* out) {
    const std::string_view s(text, count);
    const size_t begin = s.find("-----BEGIN");
    if (begin != std::string_view::npos) {
        const size_t body = s.find('\n', begin);
        // The search starts 10 characters on, just behind "-----BEGIN". The body runs from the end
        // of the BEGIN line, so the label is not decoded with it.
        const size_t end = s.find("-----END", begin + 10);
        if (body == std::string_view::npos || end == std::string_view::npos || end < body) return false;
        *out = value::Base64Decode(text + body, static_cast<int64_t>(end - body));
        return !out->empty();
    }
    // Hex has to come before Base64, because hex digits are Base64 characters too: "30820122"
    // should give the bytes 30 82 01 22.
    if (value::AllHexOrSpace(text, static_cast<int64_t>(count))) {
        *out = value::HexDecode(text, static_cast<int64_t>(count));
        if (!out->empty()) return true;
    }
    // Base64 works in groups of four characters, so shorter text is not taken for it. One
    // character outside the alphabet and white space makes the whole text count as raw bytes.
    bool base64 = count >= 4;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == ' ' || c == '\r' || c == '\n' || c == '\t';
        base64 = base64 && ok;
    }
    *out = base64 ? value::Base64Decode(text, static_cast<int64_t>(count)) : std::string(s);
    return !out->empty();
}

void CryptWipe(void* data, size_t count) {
    // A plain memset before the memory is released may be dropped by the compiler as having no
    // effect; OPENSSL_cleanse is made to stay.
    if (data && count) OPENSSL_cleanse(data, count);
}
