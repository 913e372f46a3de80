// libFuzzer target of the Crypt natives' key reader: key text in its exchange forms (PEM,
// base64, hexadecimal, bytes) and the key data forms tried in order (encrypted PKCS#8 with a
// password, PKCS#8, X.509 public-key info, PKCS#1 public key).  The first byte chooses text or
// bytes and whether a password goes with it.  A key that imports is used to encrypt; a crash or
// a sanitizer report is a finding.
#include "script/host/crypto.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode & 1) {
        std::string decoded;
        if (!CryptTextToBytes(bytes.data(), bytes.size(), &decoded)) return 0;
        bytes.swap(decoded);
    }
    CryptKey* key = nullptr;
    const char* password = (mode & 2) ? "pw" : nullptr;
    if (CryptImportKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), password, password ? 2 : 0,
                       &key) == 0) {
        std::string cipher(CryptEncryptedSize(key), '\0');
        CryptRsaEncrypt(key, reinterpret_cast<const uint8_t*>("m"), 1, reinterpret_cast<uint8_t*>(cipher.data()));
        CryptFreeKey(key);
    }
    return 0;
}
