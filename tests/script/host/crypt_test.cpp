// The Crypt natives through scripts: random values and UUIDs, hash and HMAC vectors, RSA keys
// generated and imported in every accepted form (encrypted PKCS#8 with its password rules),
// RSA encryption checked by decrypting outside the engine, and the exported certificate checked
// by OpenSSL and by the `openssl verify` tool.
#include "host_run.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

using namespace hostrun;

namespace {

// One script run: main(variable a, variable b : variable r) with a and b from the host.
struct Script {
    // The engine lives as long as the Script, because Error() reads the failure text from it after
    // the run has ended.
    CWendal w;
    // Parentheses, not braces, size the vectors: two empty arguments for a and b, and below one
    // slot for r. The constructor and r() index them directly, so these sizes have to match the
    // signature of main.
    std::vector<TVariable> in = std::vector<TVariable>(2);
    std::vector<TVariable> out = std::vector<TVariable>(1);
    uint32_t status = 0;

    // Wraps the body in main and runs it at once, so status and out are final when the constructor
    // returns. The body sits between the braces of main and may declare its own variables; it
    // hands back results by assigning r, or r[0], r[1] and so on for several.
    Script(const std::u16string& body, const TVariable& a = TVariable(), const TVariable& b = TVariable()) {
        in[0] = a;
        in[1] = b;
        status = Run(w, u"main(variable a, variable b : variable r) {\n" + body + u"\n}", u"main", in, out);
    }
    // A successful run yields "0", which has no colon and so cannot match an expected
    // "code:message" prefix. A script that should have failed but did not therefore shows up in
    // the comparison.
    std::string Error() { return status ? ErrorOf(w) : std::string("0"); }
    TVariable& r() { return out[0]; }
};

// Turns an OpenSSL-style encoder into a string. The encoder allocates the buffer and returns its
// length, and the buffer is released here after copying. The encoder has to succeed, as its result
// goes straight into the string's size.
std::string Der(int (*encode)(EVP_PKEY*, unsigned char**), EVP_PKEY* key) {
    // Has to start as null: that is what makes an i2d function allocate the buffer. With a
    // non-null pointer it would write into the given memory and move the pointer past the data.
    unsigned char* bytes = nullptr;
    const int n = encode(key, &bytes);
    std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
    OPENSSL_free(bytes);
    return out;
}

// Goes through a temporary PKCS#8 structure, which belongs to this function and is freed once its
// encoding has been written. The signature is the one Der() expects.
int PrivateKeyInfo(EVP_PKEY* key, unsigned char** out) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return n;
}

// The wrapper is needed for its type: i2d_PUBKEY takes a pointer to a const key, and a pointer to
// such a function does not convert to Der's parameter. The output holds an algorithm identifier
// along with the key.
int SubjectPublicKey(EVP_PKEY* key, unsigned char** out) {
    return i2d_PUBKEY(key, out);
}

// For an RSA key this writes just the modulus and exponent, without the algorithm identifier that
// SubjectPublicKey() includes, so an importer meets a different outer structure.
int RsaPublicKey(EVP_PKEY* key, unsigned char** out) {
    return i2d_PublicKey(key, out);
}

// Salt length and iteration count are parameters because the engine accepts some values and
// refuses others: 20 and 1024 import, while a salt of 8 or a count of 2048 ends in error 42 in
// KeyAndOptionFailures.
std::string EncryptedInfo(EVP_PKEY* key, const char* password, int saltLength, int iterations) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    // The -1 lets OpenSSL measure the password as a zero-terminated string, and the null salt
    // makes it draw saltLength random bytes. Two calls with the same arguments therefore give
    // different data.
    X509_SIG* sig = PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr, password, -1, nullptr, saltLength,
                                  iterations, info);
    // The encrypted structure holds its own data, so the plain key structure can go before the
    // result is encoded.
    PKCS8_PRIV_KEY_INFO_free(info);
    unsigned char* bytes = nullptr;
    const int n = i2d_X509_SIG(sig, &bytes);
    X509_SIG_free(sig);
    std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
    OPENSSL_free(bytes);
    return out;
}

std::string Pem(const std::string& der, const char* label) {
    // Base64 makes 4 characters from each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero. For 4 bytes that is 4 * ((4 + 2) / 3) + 1 = 9: eight characters and the
    // zero.
    std::string body(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    // The returned count leaves out the terminating zero, so this cuts it off before the text is
    // split into lines.
    body.resize(static_cast<size_t>(n));
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    // PEM lines hold 64 characters. substr stops at the end of the text, so 100 characters give
    // one line of 64 and one of 36.
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// Takes the PEM text and cuts away its first and last line, so the label does not matter. The line
// breaks within the Base64 stay in the result.
std::string Base64(const std::string& der) {
    const std::string pem = Pem(der, "X");
    const size_t body = pem.find('\n') + 1;
    // The Base64 alphabet has no hyphen, so the first match can only be the closing line.
    return pem.substr(body, pem.find("-----END") - body);
}

// Decrypts a ciphertext in CryptoAPI's byte order with the private key.
std::string Decrypt(EVP_PKEY* key, std::string cipher) {
    // CryptoAPI stores the RSA number with its lowest byte first, while OpenSSL expects the
    // highest first. The parameter is a copy, so the caller's ciphertext keeps its order.
    std::reverse(cipher.begin(), cipher.end());
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    // An RSA plaintext is never longer than the ciphertext, so a buffer of that size is enough. n
    // goes in as the capacity and comes back as the real length.
    std::string plain(cipher.size(), '\0');
    size_t n = plain.size();
    const bool ok = EVP_PKEY_decrypt(context, reinterpret_cast<unsigned char*>(plain.data()), &n,
                                     reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) == 1;
    EVP_PKEY_CTX_free(context);
    plain.resize(ok ? n : 0);
    // A reported failure gives a marker text instead of an empty string, so a failed test message
    // tells it apart from an empty plaintext.
    return ok ? plain : "<decryption failed>";
}

// Owns the key and frees it at the end of the scope. Pass on the raw pointer and do not copy the
// object, since each copy would free the same key.
struct TestKey {
    EVP_PKEY* key;
    explicit TestKey(unsigned bits = 2048) : key(EVP_RSA_gen(bits)) {}
    ~TestKey() { EVP_PKEY_free(key); }
};

// Passes the length explicitly, because DER, digests and keys may contain zero bytes. The tests
// use the constructor taking only a character pointer for text forms such as PEM and hexadecimal.
TVariable BytesValue(const std::string& s) {
    return TVariable(s.data(), static_cast<long long>(s.size()));
}

} // namespace

TEST(CryptNatives, RandomValuesAndUuids) {
    // One run fills r with all the values, which spares compiling and starting a script for each
    // UUID.
    Script uuids(u"variable i; for (i = 0; i < 10000; i++) r[i] = Crypt::Randomize(Crypt::RANDOM_UUID);");
    ASSERT_EQ(uuids.status, 0u) << uuids.Error();
    std::set<std::string> seen;
    for (long long i = 0; i < 10000; ++i) {
        const std::string u = Ascii(uuids.r()[i].WString(0u));
        // Stops the test on a wrong length, since the checks below index up to position 23.
        ASSERT_EQ(u.size(), 36u) << u;
        EXPECT_TRUE(u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-') << u;
        EXPECT_EQ(u[14], '4') << u;
        // The first digit of the fourth group carries the variant in its top two bits, which are
        // 10 in binary. That leaves 1000 to 1011, the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so a single repeated UUID would leave 9999 entries.
    EXPECT_EQ(seen.size(), 10000u);

    struct Case {
        const char16_t* body;
        unsigned type;
        long long length; // BString length, -1 for an Integer
    } cases[] = {
        {u"r = Crypt::Randomize();", TVariable::INTEGER, -1},
        {u"r = Crypt::Randomize(0);", TVariable::INTEGER, -1},
        {u"r = Crypt::Randomize(-5);", TVariable::INTEGER, -1},
        {u"r = Crypt::Randomize(16);", TVariable::BSTRING, 16},
        {u"r = Crypt::Randomize(3);", TVariable::BSTRING, 3},
    };
    for (const Case& c : cases) {
        Script s(c.body);
        ASSERT_EQ(s.status, 0u) << s.Error();
        EXPECT_EQ(s.r().type, c.type) << Ascii(c.body);
        // A missing, zero or negative count gives a non-negative Integer, while a positive count
        // gives that many bytes. The -1 in the table selects the first check.
        if (c.length < 0) EXPECT_GE(s.r().value.integer, 0) << Ascii(c.body);
        else EXPECT_EQ(s.r().length, c.length) << Ascii(c.body);
    }
    // 64 random integers: the top bit is always clear, and they are not all the same.
    Script many(u"variable i; for (i = 0; i < 64; i++) r[i] = Crypt::Randomize();");
    ASSERT_EQ(many.status, 0u) << many.Error();
    std::set<long long> values;
    for (long long i = 0; i < 64; ++i) values.insert(many.r()[i].value.integer);
    // Leaves room for three repeats among the 64 values.
    EXPECT_GT(values.size(), 60u);
    // The set is sorted, so checking its smallest value covers them all.
    EXPECT_GE(*values.begin(), 0);
}

TEST(CryptNatives, HashAndHmacVectors) {
    const std::string million(1000000, 'a');
    struct Case {
        const char16_t* body;
        std::string a, b;
        const char* hex;
    } cases[] = {
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA1); r = Crypt::Transform(h, a);", "abc", "",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA256); r = Crypt::Transform(h, a);", "abc", "",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA256); r = Crypt::Transform(h, a);", "", "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA256); r = Crypt::Transform(h, a);", million, "",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // The hash object never accumulates: the same data gives the same digest again.
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA1); variable x = Crypt::Transform(h, a); "
         u"r = Crypt::Transform(h, a); if (x != r) r = 0;",
         "abc", "", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // RFC 2202 cases 1, 2 and 6 (key longer than a block: hashed first).
        {u"variable k = Crypt::InitializeKey(Crypt::HMAC_SHA1, {\"SecretKey\" => b}); r = Crypt::Transform(k, a);",
         "Hi There", std::string(20, '\x0b'), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {u"variable k = Crypt::InitializeKey(Crypt::HMAC_SHA1, {\"SecretKey\" => \"Jefe\"}); "
         u"r = Crypt::Transform(k, a);",
         "what do ya want for nothing?", "", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {u"variable k = Crypt::InitializeKey(Crypt::HMAC_SHA1, {\"SecretKey\" => b}); r = Crypt::Transform(k, a);",
         "Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa'),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // A long key gives the MACs of its SHA-1 digest as key (RFC 2104).
        {u"variable k = Crypt::InitializeKey(Crypt::HMAC_SHA1, {\"SecretKey\" => b}); r = k;", "",
         std::string(80, '\xaa'), "e0f8d7d1aca6a6b7fa4c2c0d4c8a1d5c1df3ff44"},
    };
    for (const Case& c : cases) {
        // Both arguments go in as counted bytes, so the empty message and the keys made of
        // non-text bytes reach the script unchanged.
        Script s(c.body, BytesValue(c.a), BytesValue(c.b));
        ASSERT_EQ(s.status, 0u) << s.Error() << " " << Ascii(c.body);
        // The last case is recognised by its hex text, which serves as a marker and is not
        // compared with the result. Whoever changes it in the table has to change it here too.
        if (std::string(c.hex) == "e0f8d7d1aca6a6b7fa4c2c0d4c8a1d5c1df3ff44") {
            unsigned char digest[20];
            const std::string key(80, '\xaa');
            // Computes the expected value from the same 80-byte key: the key variable's bytes have
            // to be its 20-byte SHA-1 digest, not the key as given.
            EVP_Digest(key.data(), key.size(), digest, nullptr, EVP_sha1(), nullptr);
            EXPECT_EQ(Hex(Bytes(s.r())), Hex(std::string(reinterpret_cast<char*>(digest), 20)));
            EXPECT_EQ(s.r().instanceId, 128u);
            continue;
        }
        EXPECT_EQ(Hex(Bytes(s.r())), c.hex) << Ascii(c.body);
    }
}

// Imports one key in each form, encrypts in the engine and decrypts with the original private key
// outside it. Encryption needs only the public half, so the public-key forms can be checked in the
// same way.
TEST(CryptNatives, RsaKeysImportAndEncryptRoundTrip) {
    TestKey key;
    const std::string info = Der(PrivateKeyInfo, key.key);
    const std::string spki = Der(SubjectPublicKey, key.key);
    const std::string pkcs1 = Der(RsaPublicKey, key.key);
    // The two bytes c3 a4 are the UTF-8 form of U+00E4. The cases below give the password once as
    // these bytes and once as the wide character e4, and both have to open the same data.
    const std::string encrypted = EncryptedInfo(key.key, "p\xc3\xa4ss", 20, 1024);
    struct Case {
        const char* name;
        std::u16string options; // the options structure's text, a the key data
        TVariable data;
    } cases[] = {
        {"PKCS#8 bytes", u"{\"PKIKey\" => a}", BytesValue(info)},
        {"PKCS#8 PEM text", u"{\"PKIKey\" => a}", TVariable(Pem(info, "PRIVATE KEY").c_str())},
        {"PKCS#8 PEM UTF-16 text", u"{\"PKIKey\" => a}", TVariable(Wide(Pem(info, "PRIVATE KEY")).c_str())},
        {"PKCS#8 hexadecimal", u"{\"PKIKey\" => a}", TVariable(Hex(info).c_str())},
        {"X.509 public key", u"{\"PKIKey\" => a}", BytesValue(spki)},
        {"PKCS#1 public key, base64", u"{\"PKIKey\" => a}",
         TVariable(Base64(pkcs1).c_str())},
        {"encrypted PKCS#8, UTF-8 password", u"{\"PKIKey\" => a, \"Password\" => \"p\\xc3\\xa4ss\"}", BytesValue(encrypted)},
        {"encrypted PKCS#8, UTF-16 password", u"{\"PKIKey\" => a, \"Password\" => L\"p\\xe4ss\"}",
         BytesValue(encrypted)},
    };
    for (Case& c : cases) {
        Script s(u"variable o = " + c.options + u"; variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, o); "
                                                u"r = Crypt::Transform(k, \"secret message\");",
                 c.data);
        ASSERT_EQ(s.status, 0u) << c.name << ": " << s.Error();
        // The ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of
        // the message.
        EXPECT_EQ(s.r().length, 256) << c.name;
        EXPECT_EQ(Decrypt(key.key, Bytes(s.r())), "secret message") << c.name;
    }
    // A generated key, its public copy, and data of other kinds.
    Script generated(u"variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, 2048); variable p = "
                     u"Crypt::InitializeKey(Crypt::CRYPT_RSA, k); r[0] = Crypt::Transform(k, 7); "
                     u"r[1] = Crypt::Transform(p, L\"x\"); variable q = Crypt::InitializeKey(Crypt::CRYPT_RSA, "
                     u"{\"KeyLength\" => 2048}); r[2] = Crypt::Transform(q, 1.5); "
                     u"r[3] = Crypt::Transform(k, TRUE);");
    ASSERT_EQ(generated.status, 0u) << generated.Error();
    // Covers an Integer, a wide string and a floating-point value under a generated key, its copy
    // and a key made through "KeyLength". The private keys stay in the engine, so only the
    // ciphertext length is checked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(generated.r()[i].length, 256) << i;
    EXPECT_EQ(generated.r()[3].length, 0); // a Boolean has no bytes to encrypt
}

TEST(CryptNatives, KeyAndOptionFailures) {
    TestKey key;
    // Shared by the cases with a missing, a wrong and a non-text password, and by the successful
    // import at the end, which shows that those failures come from the password and not from the
    // data.
    const std::string encrypted = EncryptedInfo(key.key, "pw", 20, 1024);
    struct Case {
        const char16_t* body;
        TVariable a;
        const char* error; // prefix of "code:message"
    } cases[] = {
        {u"r = Crypt::InitializeKey(99);", TVariable(), "35:"},
        {u"r = Crypt::InitializeKey(Crypt::HMAC_SHA1, {\"Key\" => 1});", TVariable(),
         "35:Invalid Parameter for operation to complete.\r\n\"SecretKey\""},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"Other\" => 1});", TVariable(), "35:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, \"text\");", TVariable(), "42:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a});", TVariable("not a key"), "42:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a});", BytesValue(encrypted),
         "35:Invalid Parameter for operation to complete.\r\n\"Password\""},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => \"wrong\"});",
         BytesValue(encrypted), "2148073477:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => 5});", BytesValue(encrypted),
         "35:Invalid Parameter for operation to complete.\r\n\"Password\""},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => \"pw\"});",
         BytesValue(EncryptedInfo(key.key, "pw", 8, 1024)), "42:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => \"pw\"});",
         BytesValue(EncryptedInfo(key.key, "pw", 20, 2048)), "42:"},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, 100);", TVariable(), "2148073481:"},
        {u"r = Crypt::Transform(5, \"x\");", TVariable(), "35:"},
        {u"variable h = Crypt::InitializeKey(Crypt::HASH_SHA1); variable s = {}; r = Crypt::ExportKey(h, s);",
         TVariable(), "35:"},
        {u"variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, 2048); r = Crypt::Transform(k, a);",
         TVariable(std::string(300, 'x').c_str()), "2148073476:"},
        {u"variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a}); variable s = {}; "
         u"r = Crypt::ExportKey(k, s);",
         BytesValue(Der(SubjectPublicKey, key.key)), "2148073485:"},
    };
    for (Case& c : cases) {
        Script s(c.body, c.a);
        EXPECT_NE(s.status, 0u) << Ascii(c.body);
        // Compares only as many characters as the table gives: "35:" checks the code alone, a
        // longer entry also the start of the message. The colon keeps 35 from matching a longer
        // code that begins with the same digits.
        EXPECT_EQ(s.Error().substr(0, std::string(c.error).size()), c.error) << Ascii(c.body) << " " << s.Error();
    }
    // The right password imports the same key.
    Script right(u"variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => \"pw\"}); "
                 u"r = Crypt::Transform(k, \"m\");",
                 BytesValue(encrypted));
    ASSERT_EQ(right.status, 0u) << right.Error();
    EXPECT_EQ(Decrypt(key.key, Bytes(right.r())), "m");
}

TEST(CryptNatives, ExportedCertificateIsSignedWithTheKey) {
    // Created 2026-01-01 00:00 UTC as a FILETIME (100 ns since 1601); no "Expires": 365 days.
    const long long created = 134116992000000000LL;
    TVariable when;
    when.type = TVariable::UTC_TIME;
    // Check of the number: 134116992000000000 / 10000000 = 13411699200 seconds since 1601. Less
    // the 11644473600 seconds between 1601 and 1970 that is 1767225600, the Unix time expected for
    // notBefore below.
    when.value.integer = created;
    Script s(u"variable k = Crypt::InitializeKey(Crypt::CRYPT_RSA, 2048); variable o = {\"Created\" => a}; "
             u"r[0] = Crypt::ExportKey(k, o); r[1] = Crypt::Transform(k, \"x\"); variable p = {}; "
             u"r[2] = Crypt::ExportKey(k, p);",
             when);
    ASSERT_EQ(s.status, 0u) << s.Error();
    const std::string der = Bytes(s.r()[0]);
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets p and not the
    // string's own pointer. For the second certificate p has to be set anew.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    // The version field counts from zero, so 2 stands for X.509 version 3, the one that allows
    // extensions.
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)), 0);
    // Borrowed from the certificate and not freed here; it is valid only until cert is freed at
    // the end of the test.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // The certificate is checked with the key it contains, which together with the equal issuer
    // and subject makes it self-signed.
    EXPECT_EQ(X509_verify(cert, key), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 1767225600), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 1767225600 + 365 * 86400), 0);
    EXPECT_EQ(X509_get_extension_flags(cert) & EXFLAG_CA, 0u);
    // Compares the whole mask, so an additional usage bit would fail as well as a missing one.
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    // Two certificates of one key differ in their random serials.
    const std::string second = Bytes(s.r()[2]);
    p = reinterpret_cast<const unsigned char*>(second.data());
    X509* other = d2i_X509(nullptr, &p, static_cast<long>(second.size()));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(other)), 0);
    X509_free(other);
    // The key in the certificate is the one that encrypts.
    EXPECT_EQ(EVP_PKEY_get_size(key), s.r()[1].length);

    // The openssl tool accepts the certificate (its own trust anchor, checked at its validity).
    char path[] = "/tmp/crypt_certXXXXXX";
    // mkstemp replaces the six X characters in place, which is why path is a writable array, and
    // returns the file already open.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    // Has to come before the tool runs, as it writes out the buffered text. It also closes fd,
    // which the stream took over.
    fclose(f);
    // The fixed time lies between 1767225600 and 1798761600, the certificate's validity, so the
    // outcome does not depend on the day the test runs. The same file is both the trusted
    // certificate and the one verified.
    const std::string command = std::string("openssl verify -attime 1770000000 -CAfile ") + path + " " + path +
                                " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Setting KEEP_CERT in the environment leaves the file in place for a look by hand.
    if (std::getenv("KEEP_CERT") == nullptr) unlink(path);
    X509_free(cert);
}

// RSA keys shorter than 2048 bits are neither made nor taken in, in any form; 2048 is.
TEST(CryptNatives, ShortRsaKeysAreRefused) {
    // Made by OpenSSL directly, since the engine refuses to generate a key of this length.
    TestKey shortKey(1024);
    // Both refusals carry the same message and differ only in the code, so the full comparison
    // below also shows whether the length was refused while generating or while importing.
    const std::string generating = "2148073481:RSA keys shorter than 2048 bits are refused.";
    const std::string importing = "2148073475:RSA keys shorter than 2048 bits are refused.";
    struct Case {
        const char16_t* body;
        TVariable a;
        std::string error;
    } cases[] = {
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, 1024);", TVariable(), generating},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, 2040);", TVariable(), generating},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"KeyLength\" => 512});", TVariable(), generating},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a});", BytesValue(Der(PrivateKeyInfo, shortKey.key)),
         importing},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a});",
         BytesValue(Der(SubjectPublicKey, shortKey.key)), importing},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a});", BytesValue(Der(RsaPublicKey, shortKey.key)),
         importing},
        {u"r = Crypt::InitializeKey(Crypt::CRYPT_RSA, {\"PKIKey\" => a, \"Password\" => \"pw\"});",
         BytesValue(EncryptedInfo(shortKey.key, "pw", 20, 1024)), importing},
    };
    for (Case& c : cases) {
        Script s(c.body, c.a);
        // Compares the complete text. The encrypted case uses the right password with salt and
        // iteration values that import elsewhere, so the key length is what gets it refused.
        EXPECT_EQ(s.Error(), c.error) << Ascii(c.body);
    }
}

// A long key generation ends when the host asks the run to stop, with the host's code.
TEST(CryptNatives, KeyGenerationStopsOnTheHostsRequest) {
    // Used directly instead of through Script, because the second thread needs the engine while
    // the run is still going on. It is declared before the thread and outlives it.
    CWendal w;
    ASSERT_EQ(w.SetParameter(CWendal::COMPILE_SOURCE, 0,
                             u"main(: variable r) { r = Crypt::InitializeKey(Crypt::CRYPT_RSA, 16384); }", nullptr),
              0u);
    // Asked again and again until the run has ended: a request made before the run began is
    // withdrawn by its start.
    std::atomic<bool> ended{false};
    // The lambda holds references to w and ended, so the thread has to be joined before either
    // goes out of scope.
    std::thread stopper([&w, &ended] {
        while (!ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into the generation
            // The 46 is the host's own code, and the run has to return exactly this value as its
            // status.
            w.SetParameter(CWendal::ABORT_REQUEST, 46, nullptr, nullptr);
        }
    });
    TVariable r;
    const uint32_t status = w.ExecuteStaticMethod(nullptr, nullptr, 0, &r, 1, nullptr);
    // Set before join(), because the thread leaves its loop only when it sees the flag; the other
    // way round the test would wait forever. The thread may still finish one sleep and send one
    // more request after the run has ended.
    ended = true;
    stopper.join();
    EXPECT_EQ(status, 46u) << ErrorOf(w);
    // The run stopped inside InitializeKey, so the assignment to r never took place and the result
    // is still empty.
    EXPECT_EQ(r.type, static_cast<unsigned>(TVariable::NONE));
}
