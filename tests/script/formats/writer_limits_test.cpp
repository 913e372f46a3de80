// The limits of the structured-text writers and readers: every writer refuses a value nested
// deeper than the one bound with TEXT_TOO_DEEP (and no text) whatever the shape of the nesting
// (labelled structures, unlabelled lists inside lists, lists under labels), writes a value
// nested just within it, and refuses 50 000 levels without deep recursion; every reader reads
// text nested to the bound and fails beyond it; and the XML writers take an element of 100 000
// attributes.
#include "format_support.h"

#include "script/value/csv.h"
#include "script/value/html.h"
#include "script/value/join.h"
#include "script/value/json.h"
#include "script/value/notation.h"
#include "script/value/php.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"
#include "script/value/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Writer = uint32_t (*)(const TVariable*, TVariable*, unsigned char**, int64_t*, int64_t*);

// WriteNotation takes no options, so this wrapper drops the second argument to fit the Writer
// signature that the table needs.
uint32_t Notation8(const TVariable* v, TVariable*, unsigned char** b, int64_t* c, int64_t* l) {
    return WriteNotation(v, b, c, l);
}
uint32_t Notation16(const TVariable* v, TVariable*, unsigned char** b, int64_t* c, int64_t* l) {
    return WriteNotationW(v, b, c, l);
}

const struct {
    const char* name;
    Writer write;
} kWriters[] = {
    {"xml", WriteXML},           {"xml canonical", WriteXMLCanonical}, {"html", WriteHTML},
    {"csv", WriteCSV},           {"json", WriteJSON},                  {"php", WritePHPArray},
    {"join", WriteJoin},         {"notation", Notation8},              {"notation utf-16", Notation16},
};

// The enumerators print as 0, 1 and 2 in the failure messages.
enum Shape { LABELLED, LISTS, LABELLED_LISTS };

// A value of `levels` nested structures (the outer value counts) around the integer 1.
void Tower(TVariable* v, int levels, Shape shape) {
    // Builds downwards in a loop, each step creating the next element and moving the pointer into
    // it, so the depth costs no stack here. With 3 levels of LABELLED_LISTS, step 1 goes to index
    // 0 and step 2 to label a, and the 1 lands at index 0 of that: three structures.
    TVariable* level = v;
    // Starts at 1 because v is the first level; the assignment after the loop turns the innermost
    // element into a structure. With one level the loop does not run and v is the list [1].
    for (int i = 1; i < levels; ++i) {
        if (shape == LABELLED) level = &(*level)[u"a"];
        else if (shape == LISTS || i % 2) level = &(*level)[0LL];
        else level = &(*level)[u"a"];
    }
    (*level)[0LL] = 1LL;
}

// The writer allocates the buffer and the caller frees it with delete[], which also accepts the
// null left when nothing was allocated. The length is cleared before each call, so the length of a
// successful call cannot show up in the check of a refused one.
uint32_t WriteTower(Writer write, const TVariable& v, int64_t* length) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0;
    *length = 0;
    const uint32_t status = write(&v, nullptr, &buffer, &capacity, length);
    delete[] buffer;
    return status;
}

} // namespace

TEST(WriterLimits, EveryWriterStopsAtTheSameDepth) {
    for (Shape shape : {LABELLED, LISTS, LABELLED_LISTS}) {
        // Built once for each shape and shared by all writers, which take the value as const. The
        // first two lie on either side of the bound and so fix its exact place.
        TVariable within, beyond, far;
        Tower(&within, value::MAX_TEXT_DEPTH, shape);
        Tower(&beyond, value::MAX_TEXT_DEPTH + 1, shape);
        Tower(&far, 50000, shape);
        for (const auto& w : kWriters) {
            int64_t length = 0;
            EXPECT_EQ(WriteTower(w.write, within, &length), 0u) << w.name << " shape " << shape;
            EXPECT_GT(length, 0) << w.name << " shape " << shape;
            EXPECT_EQ(WriteTower(w.write, beyond, &length), value::TEXT_TOO_DEEP) << w.name << " shape " << shape;
            EXPECT_EQ(length, 0) << w.name << " shape " << shape;
            EXPECT_EQ(WriteTower(w.write, far, &length), value::TEXT_TOO_DEEP) << w.name << " shape " << shape;
        }
    }
}

TEST(WriterLimits, XmlElementOfManyAttributes) {
    constexpr int kAttributes = 100000;
    TVariable v;
    // The attributes go on an element below the value, so the loop further down can find them
    // behind the element's start tag.
    TVariable& r = v[u"r"];
    for (int i = 0; i < kAttributes; ++i) {
        const std::string label = "@a" + std::to_string(i);
        // Widening char by char is correct only because the label is plain ASCII.
        r[std::u16string(label.begin(), label.end()).c_str()] = static_cast<long long>(i);
    }
    // Two labels that write as one name (what a name cannot hold becomes '_'): the first only.
    r[u"@b_"] = 1LL;
    r[u"@b\""] = 2LL;
    for (Writer write : {WriteXML, WriteXMLCanonical}) {
        unsigned char* buffer = nullptr;
        int64_t capacity = 0, length = 0;
        ASSERT_EQ(write(&v, nullptr, &buffer, &capacity, &length), 0u);
        // Copied by the returned length, so the check does not rely on a terminating zero.
        const std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
        delete[] buffer;
        size_t count = 0;
        // Counts attributes by their equals sign and quote. The search starts at the element
        // because the declaration of WriteXML has version and encoding in the same form, which
        // would add two.
        for (size_t at = text.find("=\"", text.find("<r")); at != std::string::npos; at = text.find("=\"", at + 1)) ++count;
        // The extra one is b_, written once for the two labels that share the name.
        EXPECT_EQ(count, static_cast<size_t>(kAttributes + 1));
        EXPECT_NE(text.find(" a99999=\"99999\""), std::string::npos);
        // The value 1 shows that the first of the two labels was kept.
        EXPECT_NE(text.find(" b_=\"1\""), std::string::npos);
    }
}

namespace {

// With n = 2, the brackets and inner 1 this gives [[1]].
std::string Nest(int n, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

} // namespace

TEST(WriterLimits, EveryReaderStopsAtTheSameDepth) {
    using Reader = uint32_t (*)(const unsigned char*, TVariable*, char16_t**);
    // The lambdas capture nothing, as they must to convert to the plain function pointer Reader.
    // Each open piece adds exactly one level, and the code differs by reader: the notation and PHP
    // array readers report the depth as an element not closed, the others as a bad character.
    const struct {
        const char* name;
        const char *open, *inner, *close;
        Reader read;
        uint32_t code; // beyond the bound
    } readers[] = {
        {"json", "[", "1", "]",
         [](const unsigned char* t, TVariable* v, char16_t** m) { return ParseJSON(nullptr, t, nullptr, nullptr, v, m, nullptr); },
         SCAN_BAD_STRING_CHAR},
        {"notation", "{", "1", "}",
         [](const unsigned char* t, TVariable* v, char16_t** m) {
             return ParseNotation(nullptr, nullptr, nullptr, 0, t, nullptr, nullptr, v, m);
         },
         SCAN_ELEMENT_NOT_CLOSED},
        {"xml", "<a>", "1", "</a>",
         [](const unsigned char* t, TVariable* v, char16_t** m) {
             // The reader stores the root's name in the options, so it gets a value of its own,
             // which is dropped after the call.
             TVariable options;
             return ParseXML(nullptr, 1, t, nullptr, &options, nullptr, v, m);
         },
         SCAN_BAD_STRING_CHAR},
        {"html", "<div>", "1", "</div>",
         [](const unsigned char* t, TVariable* v, char16_t** m) { return ParseHTML(nullptr, t, nullptr, nullptr, v, m); },
         SCAN_BAD_STRING_CHAR},
        {"php", "array(", "1", ")",
         [](const unsigned char* t, TVariable* v, char16_t** m) { return ParsePHPArray(nullptr, t, nullptr, nullptr, v, m); },
         SCAN_ELEMENT_NOT_CLOSED},
        {"php serialized", "a:1:{i:0;", "i:1;", "}",
         [](const unsigned char* t, TVariable* v, char16_t** m) {
             return ParsePHPSerialize(nullptr, t, nullptr, nullptr, v, m, nullptr);
         },
         SCAN_BAD_STRING_CHAR},
    };
    for (const auto& r : readers) {
        for (int levels : {value::MAX_TEXT_DEPTH, value::MAX_TEXT_DEPTH + 1, 50000}) {
            // The text is closed properly at every depth, so a failure can come only from the
            // nesting.
            const std::string text = Nest(levels, r.open, r.inner, r.close);
            TVariable v;
            char16_t* message = nullptr;
            const uint32_t status = r.read(reinterpret_cast<const unsigned char*>(text.c_str()), &v, &message);
            // The message belongs to the caller; after a successful read it may still be null,
            // which delete[] accepts.
            delete[] message;
            // Exactly MAX_TEXT_DEPTH levels must read with status 0; one more and 50000 must both
            // give the same code.
            EXPECT_EQ(status, levels > value::MAX_TEXT_DEPTH ? r.code : 0u) << r.name << " " << levels;
        }
    }
}
