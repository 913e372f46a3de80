// Itanium C++ ABI names of declared native members (see native_binding.h).
//
// A name is "_Z" "N" [K] <class components> <member> "E" <parameter types> ("v" for none).
// Substitution candidates, numbered in the order they are first written: every prefix of a
// nested name (the class of the member first), every class, struct and enum type, and every
// qualified or pointer / reference type built over another; builtin types never are.  A type
// met again is written "S_" (first candidate), "S0_", "S1_", ... in base 36.
#include "script/host/native_binding.h"

#include "script/compiler/header_decl.h"
#include "shared/utf.h"

#include <vector>

namespace {

// Builtin codes 0-22 as the compiler writes them (LP64: long 8 bytes, wchar_t 4).
const char* const kBuiltin[] = {"i", "j", "i", "j", "s", "t", "s", "t", "l", "m", "x", "y",
                                "f", "d", "e", "c", "h", "a", "h", "w", "Ds", "b", "v"};

// A null code marks a form the operator lacks; MemberName then falls back to the other column.
struct Operator {
    const char* text;
    const char* binary; // with one parameter (a member's operand)
    const char* unary;  // without parameters
};
const Operator kOperators[] = {
    {"=", "aS", nullptr},  {"==", "eq", nullptr}, {"!=", "ne", nullptr}, {"[]", "ix", "ix"},
    {"+", "pl", "ps"},     {"-", "mi", "ng"},     {"*", "ml", "de"},     {"/", "dv", nullptr},
    {"%", "rm", nullptr},  {"+=", "pL", nullptr}, {"-=", "mI", nullptr}, {"*=", "mL", nullptr},
    {"/=", "dV", nullptr}, {"%=", "rM", nullptr}, {"<", "lt", nullptr},  {">", "gt", nullptr},
    {"<=", "le", nullptr}, {">=", "ge", nullptr}, {"<<", "ls", nullptr}, {">>", "rs", nullptr},
    {"<<=", "lS", nullptr}, {">>=", "rS", nullptr}, {"!", nullptr, "nt"}, {"&&", "aa", nullptr},
    {"||", "oo", nullptr}, {"++", "pp", "pp"},    {"--", "mm", "mm"},    {"()", "cl", "cl"},
    {"->", nullptr, "pt"}, {"&", "an", "ad"},     {"|", "or", nullptr},  {"^", "eo", nullptr},
    {"~", nullptr, "co"},  {"&=", "aN", nullptr}, {"|=", "oR", nullptr}, {"^=", "eO", nullptr},
};

// Returns at least one part, even for an empty string, so back() is valid on the result. "A::B"
// gives "A" and "B"; a trailing "::" gives an empty last part, which IsIdentifier later rejects.
std::vector<std::string> SplitScopes(const std::string& name) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = name.find("::", from)) != std::string::npos; from = at + 2) parts.push_back(name.substr(from, at - from));
    parts.push_back(name.substr(from));
    return parts;
}

// Bytes from 0x80 up pass so that UTF-8 names are accepted; template arguments, spaces and empty
// parts fail.
bool IsIdentifier(const std::string& s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              static_cast<unsigned char>(c) >= 0x80))
            return false;
    return true;
}

// The length counts UTF-8 bytes, not characters: "Foo" becomes "3Foo".
std::string SourceName(const std::string& s) {
    return std::to_string(s.size()) + s;
}

// Builds one name and is then discarded, because the candidate table must start empty for each
// name. Prefix has to run before Type so that the enclosing class gets the lowest numbers. After a
// false return the output is incomplete and must not be used.
class Mangler {
public:
    // rvalue: references are written as rvalue references ("O"; the declaration does not tell
    // "&" from "&&").
    Mangler(const ScriptEngine* engine, bool rvalue) : engine_(engine), rvalue_(rvalue) {}

    // The components of a nested prefix, each prefix a candidate (no N ... E around them).
    bool Prefix(const std::vector<std::string>& parts) {
        std::string key;
        for (const std::string& part : parts) {
            if (!IsIdentifier(part)) return false;
            key += key.empty() ? part : "::" + part;
            out_ += SourceName(part);
            // Added after the component is written, so for "A::B" the prefix "A" is candidate 0
            // and "A::B" is candidate 1.
            table_.push_back("N:" + key);
        }
        return true;
    }

    bool Type(uint32_t word) {
        word &= ~NATIVE_WORD_DEFAULT;
        uint32_t code = word & NATIVE_WORD_CODE;
        uint32_t depth = (word & NATIVE_WORD_POINTER) >> 28;
        const bool reference = word & NATIVE_WORD_REFERENCE;
        const bool constant = word & NATIVE_WORD_CONST;
        std::string name; // a named type's full name, else empty
        // Codes above NATIVE_ENUM are ids of script-defined types and need a lookup; lower ones
        // are used directly as builtin codes.
        if (code > NATIVE_ENUM) {
            const DefinedVariableResource* t = FindType(engine_, code);
            if (!t || t->kind != RESOURCE_NATIVE_TYPE) return false;
            auto* native = static_cast<const NativeTypeResource*>(t);
            const uint32_t own = static_cast<uint32_t>(native->nativeTypeCode);
            if (native->relatedTypeId || (own & NATIVE_WORD_CODE) < NATIVE_CLASS) { // a typedef: its aliased type
                // Pointer levels add up: a typedef of "int*" used with one more "*" has depth 2.
                depth += (own & NATIVE_WORD_POINTER) >> 28;
                const DefinedVariableResource* related =
                    native->relatedTypeId ? FindType(engine_, native->relatedTypeId) : nullptr;
                if (native->relatedTypeId && (!related || !related->name)) return false;
                if (related) name = NativeNameUtf8(related->name);
                else code = own & NATIVE_WORD_CODE;
            } else {
                if (!native->name) return false;
                name = NativeNameUtf8(native->name);
            }
        }
        // Without a name the code indexes kBuiltin below, so anything past void has to stop here.
        if (name.empty() && code > NATIVE_VOID) return false;
        if (depth > 3) return false;
        // Layers over the base, innermost first.
        std::string layers;
        // Const on a plain by-value parameter is not part of a function's mangled type, so "const
        // int" is written as "i". With a pointer or reference it qualifies the innermost type:
        // "const char*" gives the layers "KP", written outermost first as "PKc".
        if (constant && (depth || reference)) layers += 'K';
        layers.append(depth, 'P');
        if (reference) layers += rvalue_ ? 'O' : 'R';
        hasReference_ |= reference;
        // The "B:" and "N:" tags keep a class named "i" from matching the builtin code "i" in the
        // table.
        const std::string base = name.empty() ? std::string("B:") + kBuiltin[code] : "N:" + name;
        return Layered(layers, layers.size(), base, name, code);
    }

    std::string& Out() { return out_; }
    bool HasReference() const { return hasReference_; }

private:
    int Find(const std::string& key) const {
        for (size_t i = 0; i < table_.size(); ++i)
            if (table_[i] == key) return static_cast<int>(i);
        return -1;
    }

    // Takes a table index. Index 0 is "S_", 1 is "S0_", 11 is "SA_" and 37 is "S10_": the digits
    // encode the index minus one, lowest digit first, each inserted at the front.
    void Substitution(int i) {
        out_ += 'S';
        if (i > 0) {
            std::string digits;
            for (unsigned n = static_cast<unsigned>(i - 1);; n /= 36) {
                const unsigned d = n % 36;
                digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
                if (n < 36) break;
            }
            out_ += digits;
        }
        out_ += '_';
    }

    // Names the type made of the innermost n layers, outermost first. For the layers "KP" over
    // "B:c", n = 1 gives "KB:c" and n = 2 gives "PKB:c".
    static std::string Key(const std::string& layers, size_t n, const std::string& base) {
        std::string key(layers.rbegin() + static_cast<std::ptrdiff_t>(layers.size() - n), layers.rend());
        return key + base;
    }

    // Works from the outermost layer inward, so the largest type already met is the one
    // substituted. In class A, f(const char*, const char*) becomes "_ZN1A1fEPKcS1_": A is
    // candidate 0, "Kc" 1 and "PKc" 2, which the second parameter reuses.
    bool Layered(const std::string& layers, size_t n, const std::string& base, const std::string& name, uint32_t code) {
        if (n == 0) return name.empty() ? (out_ += kBuiltin[code], true) : Name(name);
        const std::string key = Key(layers, n, base);
        if (int i = Find(key); i >= 0) {
            Substitution(i);
            return true;
        }
        out_ += layers[n - 1];
        if (!Layered(layers, n - 1, base, name, code)) return false;
        // Must follow the recursion: the inner types finish first and take the lower numbers.
        table_.push_back(key);
        return true;
    }

    // A class, struct or enum name: the longest known prefix substituted.
    bool Name(const std::string& full) {
        const std::vector<std::string> parts = SplitScopes(full);
        std::string key;
        int known = -1;
        size_t knownParts = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            key += i ? "::" + parts[i] : parts[i];
            // Prefixes grow with i, so a later hit replaces a shorter one.
            if (int at = Find("N:" + key); at >= 0) known = at, knownParts = i + 1;
        }
        // A fully known name is a bare substitution, without N and E around it.
        if (knownParts == parts.size()) {
            Substitution(known);
            return true;
        }
        const bool nested = parts.size() > 1;
        if (nested) out_ += 'N';
        key.clear();
        for (size_t i = 0; i < parts.size(); ++i) {
            if (!IsIdentifier(parts[i])) return false;
            key += i ? "::" + parts[i] : parts[i];
            if (i < knownParts) {
                // The substitution stands for the whole known prefix and is written once, at its
                // last part. With "A" as candidate 0, a new "A::B" becomes "NS_1BE".
                if (i + 1 == knownParts) Substitution(known);
                continue;
            }
            out_ += SourceName(parts[i]);
            table_.push_back("N:" + key);
        }
        if (nested) out_ += 'E';
        return true;
    }

    const ScriptEngine* engine_;
    bool rvalue_;
    bool hasReference_ = false;
    // The position of a key is its substitution number, so entries are only appended, in the order
    // their types are completed.
    std::vector<std::string> table_;
    std::string out_;
};

// The unqualified member: a source name, or an operator's code.
bool MemberName(const std::string& member, uint32_t inputCount, std::string* out) {
    // A longer identifier such as "operatorX" is an ordinary member name; only a character that
    // cannot start an identifier selects the operator table.
    if (member.compare(0, 8, "operator") == 0 && member.size() > 8 && !IsIdentifier(member.substr(8, 1))) {
        const std::string op = member.substr(8);
        for (const Operator& o : kOperators) {
            if (op != o.text) continue;
            const char* code = inputCount ? o.binary : o.unary;
            // "operator-" is "ng" without parameters and "mi" with one. An operator with a single
            // form, such as "->", uses that code whatever the count.
            if (!code) code = inputCount ? o.unary : o.binary;
            if (!code) return false;
            *out = code;
            return true;
        }
        return false;
    }
    if (!IsIdentifier(member)) return false;
    *out = SourceName(member);
    return true;
}

} // namespace

// A null pointer gives an empty string.
std::string NativeNameUtf8(const char16_t* text) {
    std::string out;
    const char16_t* end = text;
    while (end && *end) ++end;
    for (const char16_t* p = text; p && p < end;) {
        uint32_t c = 0;
        // A failed conversion ends the loop, and the text converted so far is returned.
        if (Utf16DecodeChar(&p, end, &c)) break;
        uint8_t bytes[4];
        uint8_t* cursor = bytes;
        if (Utf8EncodeChar(c, &cursor, bytes + 4)) break;
        out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(cursor - bytes));
    }
    return out;
}

// Produces candidate spellings for what the declaration leaves open: non-const then const for a
// member, or the 1 and 2 variants for a constructor or destructor. References double the list. For
// Foo::set(const Foo&) the order is "_ZN3Foo3setERKS_", "_ZNK3Foo3setERKS_", then the same two
// with "O" for "R".
bool ComposeNativeNames(const ScriptEngine* engine, const MethodSignature* signature, const std::string& className,
                        const std::string& memberName, std::vector<std::string>* names) {
    names->clear();
    const std::vector<std::string> parts = SplitScopes(className);
    if (className.empty()) return false;
    const std::string& simple = parts.back();
    std::string member;
    const bool destructor = memberName == "~" + simple;
    const bool constructor = memberName == simple;
    // Constructors and destructors skip this lookup, since their codes are chosen per form below;
    // "~Foo" would fail as an identifier.
    if (!destructor && !constructor && !MemberName(memberName, signature->inputCount, &member)) return false;
    for (int rvalue = 0; rvalue < 2; ++rvalue) {
        for (int form = 0; form < 2; ++form) {
            Mangler m(engine, rvalue == 1);
            m.Out() = "_ZN";
            if (form == 1 && !constructor && !destructor) m.Out() += 'K';
            if (!m.Prefix(parts)) return false;
            m.Out() += destructor ? (form ? "D2" : "D1") : constructor ? (form ? "C2" : "C1") : member;
            m.Out() += 'E';
            // The return type is not encoded, so the parameters follow "E" directly.
            if (!signature->inputCount) m.Out() += 'v';
            for (uint32_t i = 0; i < signature->inputCount; ++i)
                if (!m.Type(signature->inputTypes[i])) return false;
            names->push_back(m.Out());
            // Ends only the outer loop: form 1 still runs, and still with "R" selected because 2
            // is not 1, so a signature without references yields two names.
            if (!m.HasReference()) rvalue = 2; // no second spelling
        }
    }
    return true;
}
