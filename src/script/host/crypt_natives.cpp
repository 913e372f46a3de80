// The Crypt natives: random values and UUIDs, RSA keys, SHA-1 / SHA-256 hash objects and
// HMAC-SHA1 keys, their transforms, and a signed certificate of an RSA key.
//
// Keys and hash objects are CryptKeyResource objects behind OS_HANDLE values (kind 5): an RSA
// key lives in memory with its handle only and goes with the last value holding it.  An
// HMAC-SHA1 key is a BSTRING whose sub-kind word is 128.  Random bytes come from the system's
// cryptographic generator.
#include "script/host/host_engine.h"

#include "platform/winapi.h"
#include "script/compiler/report.h"
#include "script/host/crypto.h"
#include "script/runtime/hashing.h"
#include "script/value/element_tree.h"
#include "script/value/engine_values.h"
#include "script/value/references.h"
#include "script/value/text_format.h"
#include "script/value/value.h"
#include "script/value/value_pending.h"

#include <string>

namespace {

// Gives scripts random data, keys, hashes, encryption and certificates by translating between
// TVariable frames and the Crypt functions. Each native checks its frame count, reads its
// arguments from the front of the frame and writes its result into a frame slot.
// NativeCryptInitializeKey makes a key value, which NativeCryptTransform or NativeCryptExportKey
// then takes as its first argument. A handle leads through KeyOf to a CryptKeyResource, while an
// HMAC key is a byte string known by its sub-kind. Failures are turned into script errors on the
// engine.
constexpr int64_t RANDOM_UUID = -1;
constexpr uint32_t CRYPT_RSA = 8, HASH_SHA1 = 64, HMAC_SHA1 = 128, HASH_SHA256 = 256;
constexpr int32_t CALG_RSA_KEYX = 0xA400, CALG_SHA1 = 0x8004, CALG_SHA_256 = 0x800C;
// Stored in instanceId of the BSTRING that InitializeHmac makes; NativeCryptTransform tells an
// HMAC key from ordinary bytes by it.
constexpr uint32_t HMAC_KEY_SUBKIND = 128;
// The SHA-1 block size in bytes, and so the longest secret that HMAC uses without hashing it
// first.
constexpr int64_t HMAC_BLOCK = 64;
constexpr uint32_t SCRIPT_UNKNOWN_KEY = 42;
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL; // 1970-01-01 in 100 ns since 1601
constexpr int64_t SECONDS_PER_DAY = 86400;
// Owns its CryptKey: deleting the resource frees the key. Hash objects carry a null key, which
// CryptFreeKey accepts, so code that needs an RSA key must check the algorithm or the pointer
// first.
struct CryptKeyResource : SystemResource {
    int32_t algorithm; // CALG_*
    CryptKey* key;     // RSA keys; null for a hash object
    CryptKeyResource(int32_t a, CryptKey* k) : algorithm(a), key(k) {}
    ~CryptKeyResource() override { CryptFreeKey(key); }
};

// A reference without a live referent comes back as itself, so the callers' type tests see a
// REFERENCE and treat it as an unsuitable argument. The result is not null for a non-null v.
const TVariable* Followed(const TVariable* v) {
    const TVariable* target = v->type == TVariable::REFERENCE ? value::LiveReferent(v) : nullptr;
    return target ? target : v;
}

// Null means either that s is no structure or that the label is absent, so callers can ask for an
// option without testing the kind of s first.
const TVariable* Member(const TVariable* s, const char16_t* label) {
    return value::IsStructure(s) ? FindElementByLabel(value::LabelRoot(s), label) : nullptr;
}

// The bytes of an Integer, a Decimal or a text; false for other kinds.
bool DataBytes(const TVariable* d, const uint8_t** data, size_t* length) {
    // Numbers are taken as the eight bytes they occupy in memory, not as digits: on a
    // little-endian machine Integer 1 gives 01 followed by seven zero bytes. A WString gives its
    // UTF-16 bytes, so the same words as AString and as WString hash differently. The pointer
    // leads into d itself and is good only while d keeps its value.
    switch (d->type) {
    case TVariable::INTEGER:
    case TVariable::DECIMAL: *data = d->value.data, *length = 8; return true;
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::BSTRING:
        *data = d->value.bytes, *length = static_cast<size_t>(d->length);
        return true;
    default: return false;
    }
}

// n counts 16-bit units. TVariable lengths are in bytes, so callers halve them first.
std::string Utf8(const char16_t* s, size_t n) {
    std::string out;
    value::UnitsToUtf8(s, static_cast<int64_t>(n), &out);
    return out;
}

// A string that wipes what it held when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { CryptWipe(text.data(), text.size()); }
};

void StoreBytes(TVariable* out, const void* data, size_t length) {
    value::StoreData(out, TVariable::BSTRING, data, static_cast<int64_t>(length), true);
}

// Takes over the key whatever the outcome. Until the resource exists the key is freed directly;
// afterwards deleting the resource frees it through the destructor, so a second CryptFreeKey there
// would free it twice.
uint32_t Register(ScriptRuntime* engine, int32_t algorithm, CryptKey* key, TVariable* out) {
    auto* resource = new (std::nothrow) CryptKeyResource(algorithm, key);
    if (!resource) {
        CryptFreeKey(key);
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    if (RegisterHandle(engine, RESOURCE_CRYPT_KEY, resource, out) == 0) return 0;
    delete resource;
    return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
}

// *node is set even when the result is null: a handle of another kind leaves its node there, and
// an unknown handle or another type leaves null. WrongKey uses this difference.
CryptKeyResource* KeyOf(ScriptRuntime* engine, const TVariable* v, ResourceHandle** node) {
    *node = v->type == TVariable::OS_HANDLE ? FindHandle(engine, v) : nullptr;
    if (!*node || (*node)->kind != RESOURCE_CRYPT_KEY) return nullptr;
    return static_cast<CryptKeyResource*>(static_cast<SystemResource*>((*node)->system));
}

// Names the wanted kind in the report only when a handle was found; without a node the kind is
// given as 0.
uint32_t WrongKey(ScriptRuntime* engine, const TVariable* s, const ResourceHandle* node) {
    return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, static_cast<int32_t>(s->value.integer),
                           node ? RESOURCE_CRYPT_KEY : 0);
}

// Turns a status of the Crypt functions into a script error. Statuses with a meaning of their own
// are picked out first, and the rest are reported as Windows codes. `generating` matters only for
// a key that is too short, where it selects the code.
uint32_t CryptFailure(ScriptRuntime* engine, uint32_t status, bool generating = false) {
    if (status == CRYPT_KEY_UNREADABLE) return ReportErrorCode(engine, SCRIPT_UNKNOWN_KEY, nullptr, nullptr, 0, 0);
    // CryptoAPI's codes: an unusable length asked of the generation, a key that is not accepted.
    if (status == CRYPT_KEY_TOO_SHORT)
        return ReportErrorText(engine, generating ? CRYPT_BAD_FLAGS : CRYPT_BAD_KEY,
                               u"RSA keys shorter than 2048 bits are refused.");
    if (status == CRYPT_STOPPED) {
        // The abort request holds the code to report. It is read again here, so a request that has
        // gone back to 0 since the generation stopped is reported as CRYPT_FAILURE.
        const uint32_t request = engine->abortRequest.load(std::memory_order_relaxed);
        return ReportErrorCode(engine, request ? request : CRYPT_FAILURE, nullptr, nullptr, 0, 0);
    }
    if (status == CRYPT_PASSWORD_NEEDED)
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"Password", nullptr, 0, 0);
    return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
}

// "PKIKey" data of the options: bytes, or text in one of the exchange forms.
uint32_t ImportKey(ScriptRuntime* engine, const TVariable* options, const TVariable* data, CryptKey** key) {
    // Works in three steps: bring the data to bytes, fetch the password, then let CryptImportKey
    // find the format. Byte strings are taken as they are, and only text goes through
    // CryptTextToBytes. Both buffers are SecretText, so the early returns wipe them too.
    SecretText bytes;
    if (data->type == TVariable::BSTRING) {
        bytes.text.assign(reinterpret_cast<const char*>(data->value.bytes), static_cast<size_t>(data->length));
    } else if (data->type == TVariable::ASTRING || data->type == TVariable::WSTRING) {
        SecretText text;
        text.text = data->type == TVariable::ASTRING
                        ? std::string(data->value.text, static_cast<size_t>(data->length))
                        : Utf8(data->value.wideText, static_cast<size_t>(data->length) / 2);
        if (!CryptTextToBytes(text.text.data(), text.text.size(), &bytes.text))
            return ReportErrorCode(engine, SCRIPT_UNKNOWN_KEY, nullptr, nullptr, 0, 0);
    } else {
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"PKIKey", nullptr, 0, 0);
    }
    SecretText password;
    bool hasPassword = false;
    if (const TVariable* p = Member(options, u"Password")) {
        if (p->type == TVariable::ASTRING)
            password.text.assign(p->value.text, static_cast<size_t>(p->length));
        else if (p->type == TVariable::WSTRING)
            password.text = Utf8(p->value.wideText, static_cast<size_t>(p->length) / 2);
        else
            return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"Password", nullptr, 0, 0);
        // An empty password still counts as given. Only a missing "Password" member passes null,
        // which CryptImportKey answers with CRYPT_PASSWORD_NEEDED for an encrypted key.
        hasPassword = true;
    }
    const uint32_t status = CryptImportKey(reinterpret_cast<const uint8_t*>(bytes.text.data()), bytes.text.size(),
                                           hasPassword ? password.text.c_str() : nullptr, password.text.size(), key);
    return status ? CryptFailure(engine, status) : 0;
}

// The options decide where the key comes from. A structure imports its "PKIKey" or, without one,
// generates a key of "KeyLength" bits; a plain Integer is itself the bit length; a handle of an
// RSA key yields a new handle with the public half only. "PKIKey" wins when both members are
// present.
uint32_t InitializeRsa(ScriptRuntime* engine, const TVariable* o, TVariable* out) {
    CryptKey* key = nullptr;
    uint32_t status = 0;
    if (value::IsStructure(o)) {
        if (const TVariable* data = Member(o, u"PKIKey")) {
            // ImportKey has already reported its error, so its code is returned directly and does
            // not pass through CryptFailure again.
            if (uint32_t reported = ImportKey(engine, o, data, &key)) return reported;
        } else {
            const TVariable* length = Member(o, u"KeyLength");
            if (!length || (length->type != TVariable::INTEGER && length->type != TVariable::DECIMAL))
                return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"KeyLength", nullptr, 0, 0);
            // A Decimal length loses its fraction: 2048.9 asks for 2048 bits.
            status = CryptGenerateRsa(length->type == TVariable::INTEGER ? length->value.integer
                                                                          : static_cast<int64_t>(length->value.decimal),
                                      &engine->abortRequest, &key);
        }
    } else if (o->type == TVariable::INTEGER) {
        status = CryptGenerateRsa(o->value.integer, &engine->abortRequest, &key);
    } else {
        ResourceHandle* node = nullptr;
        CryptKeyResource* source = KeyOf(engine, o, &node);
        // A hash object passes KeyOf but has a null key, so the pointer is tested as well before
        // CryptPublicCopy reads it.
        if (!source || !source->key) return ReportErrorCode(engine, SCRIPT_UNKNOWN_KEY, nullptr, nullptr, 0, 0);
        status = CryptPublicCopy(source->key, &key);
    }
    if (status) return CryptFailure(engine, status, true);
    return Register(engine, CALG_RSA_KEYX, key, out);
}

uint32_t InitializeHmac(ScriptRuntime* engine, const TVariable* o, TVariable* out) {
    const TVariable* secret = Member(o, u"SecretKey");
    const uint8_t* data = nullptr;
    size_t length = 0;
    // DataBytes would accept numbers as eight raw bytes, so they are ruled out first: a secret has
    // to be text or a byte string.
    if (!secret || secret->type == TVariable::INTEGER || secret->type == TVariable::DECIMAL ||
        !DataBytes(secret, &data, &length))
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"SecretKey", nullptr, 0, 0);
    // HMAC itself replaces a secret longer than one block by its digest, so doing it here does not
    // change the resulting codes. A secret of 64 bytes is stored whole; one of 65 bytes becomes
    // the 20 bytes of its SHA-1 digest.
    if (static_cast<int64_t>(length) <= HMAC_BLOCK) {
        StoreBytes(out, data, length);
    } else {
        uint8_t digest[CRYPT_MAX_DIGEST];
        uint32_t n = 0;
        if (uint32_t status = CryptDigest(CRYPT_DIGEST_SHA1, data, length, digest, &n))
            return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
        StoreBytes(out, digest, n);
        CryptWipe(digest, sizeof digest);
    }
    // Without this mark NativeCryptTransform would take the value for an ordinary byte string and
    // refuse it as a key.
    out->instanceId = HMAC_KEY_SUBKIND;
    return 0;
}

// A missing time and a value of any other type both give the fallback without an error. UTC times
// count 100 ns steps, so 116444737000000000 is 1000000000 steps past the epoch and gives 100
// seconds.
int64_t UnixSeconds(const TVariable* time, int64_t fallback) {
    if (!time || time->type != TVariable::UTC_TIME) return fallback;
    return (time->value.integer - FILETIME_UNIX_EPOCH) / 10000000;
}

int64_t NowSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32 would
    // be undefined.
    const int64_t ticks = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
    return (ticks - FILETIME_UNIX_EPOCH) / 10000000;
}

const char16_t kHex[] = u"0123456789abcdef";

// A version-4 UUID in lower case from 16 random bytes.
void FormatUuid(const uint8_t* b, char16_t* text) {
    // The text needs room for 37 units: 32 digits, 4 hyphens and the closing NUL. Hyphens go
    // before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits. Bytes 6 and 8
    // lose their top bits to the version and variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    int k = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[k++] = u'-';
        uint8_t v = b[i];
        if (i == 6) v = static_cast<uint8_t>(0x40 | (v & 0x0F)); // version 4
        if (i == 8) v = static_cast<uint8_t>(0x80 | (v & 0x3F)); // RFC 4122 variant
        text[k++] = kHex[v >> 4];
        text[k++] = kHex[v & 15];
    }
    text[k] = 0;
}

} // namespace

// frame[0] is both the request and the result. -1 asks for a UUID, a positive number for that many
// bytes, and anything else, including a value that is no number, for a random Integer. The random
// data is drawn before frame[0] is released, so a failure leaves the request in place.
uint32_t NativeCryptRandomize(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 1) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    TVariable* v = &frame[0];
    // Decimals are cut toward zero before the choice is made: 2.9 asks for two bytes, 0.5 for an
    // Integer and -1.5 for a UUID.
    const int64_t count = v->type == TVariable::INTEGER ? v->value.integer
                          : v->type == TVariable::DECIMAL ? static_cast<int64_t>(v->value.decimal)
                                                          : 0;
    if (count == RANDOM_UUID) {
        uint8_t bytes[16];
        if (uint32_t status = CryptRandom(bytes, sizeof bytes)) return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
        char16_t text[37];
        FormatUuid(bytes, text);
        ReleaseVariable(engine, v, false);
        *v = text;
        return 0;
    }
    if (count <= 0) {
        uint64_t bits = 0;
        if (uint32_t status = CryptRandom(&bits, sizeof bits)) return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
        // Clearing the top bit keeps the Integer from being negative and leaves 63 random bits.
        ReleaseVariable(engine, v, false);
        *v = static_cast<long long>(bits & ~(uint64_t{1} << 63));
        return 0;
    }
    // CryptRandom hands its count on as an int, so a larger request must stop here.
    if (count > INT32_MAX) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    std::string bytes;
    // Running out of memory in resize throws. It is caught here and reported like the other
    // failures instead of leaving the native as an exception.
    try {
        bytes.resize(static_cast<size_t>(count));
    } catch (...) {
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    if (uint32_t status = CryptRandom(bytes.data(), bytes.size()))
        return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
    ReleaseVariable(engine, v, false);
    StoreBytes(v, bytes.data(), bytes.size());
    return 0;
}

uint32_t NativeCryptInitializeKey(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 3) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    // Only an Integer can name an algorithm. Any other type, even Decimal 8.0, becomes -1 and is
    // refused by the switch below.
    const int64_t algorithm = frame[0].type == TVariable::INTEGER ? frame[0].value.integer : -1;
    const TVariable* o = Followed(&frame[1]);
    TVariable* out = &frame[2];
    switch (algorithm) {
    case CRYPT_RSA:
    case HMAC_SHA1:
    case HASH_SHA1:
    case HASH_SHA256: break;
    default:
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, static_cast<int32_t>(algorithm), 0);
    }
    // Checked before the result slot is released, so a missing secret leaves frame[2] as it was.
    // Errors found later, inside the Initialize functions, leave it released.
    if (algorithm == HMAC_SHA1 && !Member(o, u"SecretKey"))
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, u"SecretKey", nullptr, 0, 0);
    ReleaseVariable(engine, out, false);
    if (algorithm == CRYPT_RSA) return InitializeRsa(engine, o, out);
    if (algorithm == HMAC_SHA1) return InitializeHmac(engine, o, out);
    // A hash object is only a choice of algorithm: it has no key and no running state, and the
    // options are not looked at.
    return Register(engine, algorithm == HASH_SHA1 ? CALG_SHA1 : CALG_SHA_256, nullptr, out);
}

// The first argument selects the operation: an HMAC key gives a 20-byte code, an RSA handle
// encrypts, and a hash object gives a digest. Each result is complete in a local buffer before
// frame[2] is released, so a failure keeps the old value there.
uint32_t NativeCryptTransform(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 3) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const TVariable* s = &frame[0];
    const TVariable* d = Followed(&frame[1]);
    TVariable* out = &frame[2];
    const uint8_t* data = reinterpret_cast<const uint8_t*>("");
    size_t length = 0;
    // Data of a kind without bytes leaves the empty default in place, so HMAC and hashing then
    // work on zero bytes. The RSA branch tests hasBytes and returns 0 without touching the result.
    const bool hasBytes = DataBytes(d, &data, &length);
    if (s->type == TVariable::BSTRING && s->instanceId == HMAC_KEY_SUBKIND) {
        uint8_t mac[20];
        if (uint32_t status = HmacSha1(s->value.bytes, s->length, data, static_cast<int64_t>(length), mac))
            return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
        ReleaseVariable(engine, out, false);
        StoreBytes(out, mac, sizeof mac);
        return 0;
    }
    ResourceHandle* node = nullptr;
    CryptKeyResource* key = KeyOf(engine, s, &node);
    if (!key) return WrongKey(engine, s, node);
    if (key->algorithm == CALG_RSA_KEYX) {
        if (!hasBytes) return 0;
        // The buffer has exactly the modulus size, which is what CryptRsaEncrypt fills: 256 bytes
        // for a 2048-bit key.
        std::string cipher(CryptEncryptedSize(key->key), '\0');
        if (uint32_t status = CryptRsaEncrypt(key->key, data, length, reinterpret_cast<uint8_t*>(cipher.data())))
            return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
        ReleaseVariable(engine, out, false);
        StoreBytes(out, cipher.data(), cipher.size());
        return 0;
    }
    uint8_t digest[CRYPT_MAX_DIGEST];
    uint32_t n = 0;
    // RSA has been dealt with above, and InitializeKey registers only three algorithms, so what is
    // not SHA-1 here is SHA-256.
    const uint32_t which = key->algorithm == CALG_SHA1 ? CRYPT_DIGEST_SHA1 : CRYPT_DIGEST_SHA256;
    if (uint32_t status = CryptDigest(which, data, length, digest, &n))
        return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
    ReleaseVariable(engine, out, false);
    StoreBytes(out, digest, n);
    return 0;
}

// The result is a DER certificate holding the public key, not the private key itself. The private
// key is still needed to sign it, so a handle made as a public copy ends in CryptCertificate's
// error. Options that are no structure are reported in the same way as a wrong key.
uint32_t NativeCryptExportKey(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 3) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const TVariable* s = &frame[0];
    const TVariable* o = Followed(&frame[1]);
    ResourceHandle* node = nullptr;
    CryptKeyResource* key = KeyOf(engine, s, &node);
    if (!key || key->algorithm != CALG_RSA_KEYX || !value::IsStructure(o)) return WrongKey(engine, s, node);
    const int64_t notBefore = UnixSeconds(Member(o, u"Created"), NowSeconds());
    // The default lifetime of 365 days counts from the start of validity and not from now, so a
    // "Created" in the past also moves the default end back.
    const int64_t notAfter = UnixSeconds(Member(o, u"Expires"), notBefore + 365 * SECONDS_PER_DAY);
    std::string der;
    if (uint32_t status = CryptCertificate(key->key, notBefore, notAfter, &der))
        return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
    TVariable* out = &frame[2];
    ReleaseVariable(engine, out, false);
    StoreBytes(out, der.data(), der.size());
    return 0;
}
