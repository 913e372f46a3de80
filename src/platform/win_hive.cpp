// The hive file image: parsing (a reader of stored bytes: every length is checked against
// the bytes left) and serialising.
#include "platform/registry.h"

#include <cstring>

namespace hive {

namespace {

// An image is these 8 bytes, a key count, the keys (path, value count, then name, type and data of
// each value) and a 4-byte hash of all that precedes it. Parse and Serialize must change together.
constexpr char kMagic[8] = {'Q', 'R', 'N', 'H', 'I', 'V', 'E', '1'};

// The cast to uint8_t keeps bytes above 127 from being sign-extended, so the hash does not depend
// on whether char is signed.
uint32_t Fnv1a(const char* bytes, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
    return hash;
}

// Moves p_ towards end_ and checks the bytes left before each read. A failed Text or Bytes may
// already have consumed its length, so the caller must give up, not retry. The bytes are not owned
// and must outlive the reader.
class Reader {
public:
    Reader(const char* bytes, size_t length) : p_(bytes), end_(bytes + length) {}
    bool U32(uint32_t* value) {
        if (end_ - p_ < 4)
            return false;
        std::memcpy(value, p_, 4);
        p_ += 4;
        return true;
    }
    bool Text(std::u16string* text) {
        // Halving the bytes left, instead of doubling units, cannot overflow: 7 bytes left admit
        // at most 3 units.
        uint32_t units = 0;
        if (!U32(&units) || static_cast<size_t>(end_ - p_) / 2 < units)
            return false;
        text->resize(units);
        std::memcpy(text->data(), p_, static_cast<size_t>(units) * 2);
        p_ += static_cast<size_t>(units) * 2;
        return true;
    }
    bool Bytes(std::string* data) {
        uint32_t length = 0;
        if (!U32(&length) || static_cast<size_t>(end_ - p_) < length)
            return false;
        data->assign(p_, length);
        p_ += length;
        return true;
    }
    size_t Left() const { return static_cast<size_t>(end_ - p_); }

private:
    const char* p_;
    const char* end_;
};

// Stored in the machine's own byte order, which U32 expects when reading back.
void PutU32(std::string* out, uint32_t value) {
    out->append(reinterpret_cast<const char*>(&value), 4);
}

void PutText(std::string* out, const std::u16string& text) {
    PutU32(out, static_cast<uint32_t>(text.size()));
    out->append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// A stored path: components without empty ones.
bool ValidPath(const std::u16string& path) {
    if (path.empty())
        return true;
    if (path.front() == u'\\' || path.back() == u'\\' || path.find(u"\\\\") != std::u16string::npos)
        return false;
    return path.find(u'\0') == std::u16string::npos;
}

} // namespace

// Only A to Z change, so names that differ in the case of other letters remain different keys.
std::u16string Fold(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    return out;
}

// Sorts the separator before every other character, so a key's subtree follows it directly: "a",
// "a\x", "a b". Plain code unit order would put "a b" between the other two, as a space is below a
// backslash.
bool PathLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        if (a[i] == u'\\')
            return true;
        if (b[i] == u'\\')
            return false;
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

// Verifies magic and hash before interpreting anything, then fills the map by folded path. On
// false the image may be empty or hold only some keys, so it must not be used.
bool Parse(const void* bytes, size_t length, Image* image) {
    const char* data = static_cast<const char*>(bytes);
    image->keys.clear();
    // At least 16 bytes (magic, count, hash) are needed, which also keeps the subtractions below
    // from wrapping.
    if (length < sizeof kMagic + 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return false;
    uint32_t stored = 0;
    std::memcpy(&stored, data + length - 4, 4);
    if (stored != Fnv1a(data, length - 4))
        return false;
    Reader in(data + sizeof kMagic, length - sizeof kMagic - 4);
    uint32_t keyCount = 0;
    // Each key takes at least 8 bytes, each value at least 12: a count beyond the bytes left
    // is damage, found before any allocation.
    if (!in.U32(&keyCount) || keyCount > in.Left() / 8)
        return false;
    for (uint32_t k = 0; k < keyCount; ++k) {
        Key key;
        uint32_t valueCount = 0;
        if (!in.Text(&key.path) || !ValidPath(key.path) || !in.U32(&valueCount) || valueCount > in.Left() / 12)
            return false;
        key.values.reserve(valueCount);
        for (uint32_t v = 0; v < valueCount; ++v) {
            Value value;
            if (!in.Text(&value.name) || !in.U32(&value.type) || !in.Bytes(&value.data))
                return false;
            key.values.push_back(std::move(value));
        }
        // Computed before the key is moved into the map, which leaves its path unspecified.
        std::u16string folded = Fold(key.path);
        if (!image->keys.emplace(folded, std::move(key)).second)
            return false; // the same key twice
    }
    if (in.Left() != 0)
        return false;
    // Ancestors of every key, and the root.
    image->keys.emplace(std::u16string(), Key{});
    // Gathered first and inserted afterwards, so the map does not change while it is walked.
    std::vector<std::u16string> missing;
    for (const auto& entry : image->keys) {
        const std::u16string& path = entry.second.path;
        // For "a\b\c" this tries "a\b", then "a". It stops at a parent that is present, because
        // that key's own turn covers everything above it. Siblings may list a parent twice;
        // emplace ignores the repeat.
        for (size_t cut = path.rfind(u'\\'); cut != std::u16string::npos && cut > 0; cut = path.rfind(u'\\', cut - 1)) {
            std::u16string parent = path.substr(0, cut);
            if (image->keys.count(Fold(parent)))
                break;
            missing.push_back(parent);
        }
    }
    for (const std::u16string& parent : missing)
        image->keys.emplace(Fold(parent), Key{parent, {}});
    return true;
}

// Writes each path in its original spelling, not the folded map key; Parse folds it again.
std::string Serialize(const Image& image) {
    std::string out(kMagic, sizeof kMagic);
    PutU32(&out, static_cast<uint32_t>(image.keys.size()));
    for (const auto& entry : image.keys) {
        const Key& key = entry.second;
        PutText(&out, key.path);
        PutU32(&out, static_cast<uint32_t>(key.values.size()));
        for (const Value& value : key.values) {
            PutText(&out, value.name);
            PutU32(&out, value.type);
            PutU32(&out, static_cast<uint32_t>(value.data.size()));
            out.append(value.data);
        }
    }
    // The hash is computed before its own 4 bytes are appended, matching the length - 4 that Parse
    // checks.
    PutU32(&out, Fnv1a(out.data(), out.size()));
    return out;
}

} // namespace hive
