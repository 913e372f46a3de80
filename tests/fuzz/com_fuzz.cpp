// Fuzz target of the COM layer's readers: the registry hive file reader (stored bytes) and the
// text side of VARIANT coercion (numbers, booleans and dates read from outside text).  A
// sanitizer report or a failed check (abort) is a finding.
//
// The first byte chooses: even, the rest is a hive file image, which must either be refused
// or be read back unchanged after writing it again; odd, the rest is UTF-16 text coerced to
// the type (byte >> 1) % 24 chosen from the scalar types, and a result that is text again
// must coerce back to the same type.  With QUARN_FUZZ_SEEDS naming a folder, the
// initialisation writes a real hive file there.
#include "com/oleauto.h"
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

const VARTYPE kTargets[] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8,
                            VT_CY, VT_DATE, VT_BOOL, VT_BSTR, VT_EMPTY, VT_NULL, VT_ERROR, VT_DECIMAL, VT_VARIANT,
                            VT_UNKNOWN, VT_DISPATCH, VT_VOID};

void MakeSeeds(const std::string& folder) {
    hive::Image image;
    image.keys.emplace(u"", hive::Key{});
    image.keys.emplace(u"software", hive::Key{u"Software", {}});
    image.keys.emplace(u"software\\classes", hive::Key{u"Software\\Classes", {{u"", REG_SZ, std::string("a\0\0\0", 4)}}});
    image.keys.emplace(u"software\\classes\\x.y", hive::Key{u"Software\\Classes\\X.Y",
                                                            {{u"CurVer", REG_SZ, std::string("X\0\0\0", 4)},
                                                             {u"n", REG_DWORD, std::string("\1\2\3\4", 4)}}});
    std::ofstream(folder + "/hive", std::ios::binary) << '\0' << hive::Serialize(image);
    std::ofstream(folder + "/text", std::ios::binary)
        << '\x1b' << std::string("1\0.\0" "5\0e\0" "3\0", 10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("QUARN_FUZZ_SEEDS"))
        MakeSeeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    if ((control & 1) == 0) {
        hive::Image image;
        if (!hive::Parse(data, size, &image))
            return 0;
        const std::string again = hive::Serialize(image);
        hive::Image second;
        Check(hive::Parse(again.data(), again.size(), &second));
        Check(hive::Serialize(second) == again);
        return 0;
    }
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size & ~size_t(1)));
    VARTYPE target = kTargets[(control >> 1) % (sizeof kTargets / sizeof kTargets[0])];
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantChangeType(&value, &text, 0, target);
    if (SUCCEEDED(hr) && target != VT_BSTR && target != VT_EMPTY && value.vt != VT_EMPTY) {
        // Printed and read again, the value keeps its type (dates and numbers round-trip as text).
        VARIANT printed;
        VariantInit(&printed);
        if (SUCCEEDED(VariantChangeType(&printed, &value, 0, VT_BSTR))) {
            VARIANT back;
            VariantInit(&back);
            Check(SUCCEEDED(VariantChangeType(&back, &printed, 0, target)));
            Check(back.vt == target);
            VariantClear(&back);
        }
        VariantClear(&printed);
    }
    VariantClear(&value);
    VariantClear(&text);
    return 0;
}
