// Well-known interface identifiers and the text form of GUIDs.
#include "com/oleauto.h"

// Defines the interface identifiers that QueryInterface calls compare against, and converts GUIDs
// to and from their braced text, such as {00020400-0000-0000-C000-000000000046}. Writing gives
// uppercase digits, while reading takes either case through ReadHex and HexValue. The first three
// fields are treated as numbers, highest digit first, and the last eight bytes go in array order.
const IID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits; false on anything else.
bool ReadHex(const char16_t*& p, int digits, uint64_t* value) {
    *value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexValue(p[i]);
        // The terminating zero is no hex digit either, so a short text stops the loop at its end.
        // The caller's p moves only after a full read.
        if (v < 0)
            return false;
        *value = (*value << 4) | static_cast<uint64_t>(v);
    }
    p += digits;
    return true;
}

} // namespace

int32_t StringFromGUID2(REFGUID guid, OLECHAR* buffer, int32_t capacity) {
    // The text has 38 characters and a terminating zero; with less room nothing is written.
    if (!buffer || capacity < 39)
        return 0;
    OLECHAR* p = buffer;
    auto put = [&p](uint64_t value, int digits) {
        // Highest digit first: for 0x547D and 4 digits the shifts are 12, 8, 4 and 0, giving 5, 4,
        // 7, D.
        for (int i = digits - 1; i >= 0; --i)
            *p++ = kHex[(value >> (4 * i)) & 0xF];
    };
    *p++ = u'{';
    put(guid.Data1, 8);
    *p++ = u'-';
    put(guid.Data2, 4);
    *p++ = u'-';
    put(guid.Data3, 4);
    *p++ = u'-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    *p++ = u'-';
    for (int i = 2; i < 8; ++i)
        put(guid.Data4[i], 2);
    *p++ = u'}';
    *p = 0;
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    if (!text)
        return S_OK; // a null text is GUID_NULL
    const char16_t* p = text;
    GUID g{};
    uint64_t v = 0;
    // Each && stops at the first mismatch, so nothing is read past the end of a short text. After
    // a failure v may hold a partial number, but g is then thrown away.
    bool ok = *p++ == u'{' && ReadHex(p, 8, &v);
    g.Data1 = static_cast<uint32_t>(v);
    ok = ok && *p++ == u'-' && ReadHex(p, 4, &v);
    g.Data2 = static_cast<uint16_t>(v);
    ok = ok && *p++ == u'-' && ReadHex(p, 4, &v);
    g.Data3 = static_cast<uint16_t>(v);
    ok = ok && *p++ == u'-';
    for (int i = 0; ok && i < 8; ++i) {
        // The last dash stands between the second and third of the eight bytes.
        if (i == 2)
            ok = *p++ == u'-';
        ok = ok && ReadHex(p, 2, &v);
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    // Text after the closing brace is refused, even white space.
    ok = ok && *p++ == u'}' && *p == 0;
    if (!ok)
        return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    // Only the code for malformed text differs; a null text still succeeds with GUID_NULL.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
