// HTML: reading (tags, attributes in every form, void and raw-text elements, texts and their
// entities, tables closed by context, document types, comments, errors and their messages),
// writing (names, escapes, empty and void elements, layout) and the writer's output for random
// trees parsed by python3's html5lib to the same element tree.
#include "format_support.h"
#include "tools.h"

#include "script/value/html.h"
#include "script/value/notation.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace format_test;

namespace {

Read ReadHtml(const std::string& text, TVariable* target, EngineContext* engine = nullptr) {
    return ReadWith([&](auto s, auto e, auto o, auto t, auto m) { return ParseHTML(engine, s, e, o, t, m); }, text, target);
}

} // namespace

// Trees are compared in one-line notation, where the tag name and the attributes are elements
// labelled with a leading @ and the content follows unlabelled.
TEST(Html, ReaderCases) {
    // In a script element a foreign end tag and bare operators are plain text, but a comment is
    // dropped and splits the text into two elements.
    const struct {
        // White space right after an opening tag vanishes, and a run before a closing tag becomes
        // one blank. An end tag that matches no open element, such as a span's inside a div, stays
        // text. Of a repeated attribute the last value counts. The references to character 0, nbsp
        // and foo are kept as written.
        std::string text;
        // A new td or tr closes the open cell or row by itself, so 1 and 2 become sibling cells
        // though neither has an end tag. A nested table keeps its rows to itself, and the text
        // after it still lands in the outer cell. Reading ends with the root element; what trails
        // is ignored.
        std::string read;
    } cases[] = {
        {"<!doctype html><p class=\"x\">a &amp; b</p>", "{\"@tag\"=>\"p\",\"@class\"=>\"x\",\"a & b\"}"},
        {"<!DOCTYPE HTML >\n<input disabled>", "{\"@tag\"=>\"input\",\"@disabled\"=>true}"},
        {"<div><br><br/><hr /></div>", "{\"@tag\"=>\"div\",{\"@tag\"=>\"br\"},{\"@tag\"=>\"br\"},{\"@tag\"=>\"hr\"}}"},
        {"<div/>", "{\"@tag\"=>\"div\"}"},
        {"<td width=100 x='a b' y = \"1\" z=a/b>c</td>",
         "{\"@tag\"=>\"td\",\"@width\"=>\"100\",\"@x\"=>\"a b\",\"@y\"=>\"1\",\"@z\"=>\"a/b\",\"c\"}"},
        {"<script>if (a < b && c) x = '</div>'; <!-- c --> y</script>",
         "{\"@tag\"=>\"script\",\"if (a < b && c) x = '</div>'; \",\" y\"}"},
        {"<div>\n  <p>x</p>\n  </div>", "{\"@tag\"=>\"div\",{\"@tag\"=>\"p\",\"x\"},\" \"}"},
        {"<div>a </span> b</div>", "{\"@tag\"=>\"div\",\"a </span> b\"}"},
        {"<p>// not a comment </p>", "{\"@tag\"=>\"p\",\"// not a comment \"}"},
        {"<p>/* x</p>", "{\"@tag\"=>\"p\",\"/* x\"}"},
        {"<p>&apos;&#65;&#x4E2D;&#0;&nbsp;&foo;</p>", "{\"@tag\"=>\"p\",\"'A\xE4\xB8\xAD&#0;&nbsp;&foo;\"}"},
        {"<my-el data-x=\"1\">t</my-el>", "{\"@tag\"=>\"my-el\",\"@data-x\"=>\"1\",\"t\"}"},
        {"<b>x</bb></b>", "{\"@tag\"=>\"b\",\"x</bb>\"}"},
        {"\xEF\xBB\xBF<!-- c --><p>x</p>", "{\"@tag\"=>\"p\",\"x\"}"},
        {"<p a=1 a=2></p>", "{\"@tag\"=>\"p\",\"@a\"=>\"2\"}"},
        {"<table><tr><td>1<td>2</tr><tr><td>3</table>",
         "{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",\"1\"},{\"@tag\"=>\"td\",\"2\"}},{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",\"3\"}}}"},
        {"<table><tr><td>a<tr><td>b</td></tr></table>",
         "{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",\"a\"}},{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",\"b\"}}}"},
        {"<table><tr><td><table><tr><td>in</td></tr></table>out</td></tr></table>",
         "{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\","
         "\"in\"}}},\"out\"}}}"},
        {"<table><tr><td><b>x</td></tr></table>",
         "{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",{\"@tag\"=>\"b\",\"x\"}}}}"},
        {"<table><tr><th>h</td></tr></table>", "{\"@tag\"=>\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"th\",\"h\"}}}"},
        {"<p>x</p> trailing <b>", "{\"@tag\"=>\"p\",\"x\"}"},
    };
    for (const auto& c : cases) {
        TVariable v;
        const Read r = ReadHtml(c.text, &v);
        ASSERT_EQ(r.status, 0u) << c.text << " " << Utf8(r.error);
        EXPECT_EQ(OneLineNotation(v), c.read) << c.text;
    }
    // The same read with an engine: the tree is released with that engine before v and the engine
    // go out of scope.
    EngineContext engine;
    TVariable v;
    ASSERT_EQ(ReadHtml("<ul><li>a</li><li>b</li></ul>", &v, &engine).status, 0u);
    EXPECT_EQ(OneLineNotation(v), "{\"@tag\"=>\"ul\",{\"@tag\"=>\"li\",\"a\"},{\"@tag\"=>\"li\",\"b\"}}");
    ReleaseVariable(&engine, &v, false);
}

// Offsets are in bytes. Text that ends too soon stops at its end, so the unclosed p gives 15, but
// an unclosed attribute value points back at its opening quote, offset 5. A document type stops
// just past the word it can't accept: 9 bytes, a blank and the five letters of xhtml make 15.
TEST(Html, ReaderErrors) {
    const struct {
        std::string text;
        uint32_t status;
        size_t at;
    } cases[] = {
        {"", SCAN_END_OF_TEXT, 0},
        {"<!doctype html public \"-//W3C//DTD HTML 4.01//EN\"><p/>", 30, 21},
        {"<!doctype xhtml><p/>", 30, 15},
        {"<!doctype", 30, 9},
        {"<p>never closed", SCAN_END_OF_TEXT, 15},
        {"<p a=\"x>y</p>", SCAN_END_OF_TEXT, 5},
        {"<p><!-- x</p>", SCAN_END_OF_TEXT, 13},
        {"x<p/>", SCAN_BAD_ESCAPE, 0},
        {"<p>x</p  x>", SCAN_BAD_ESCAPE, 9},
        {"<p", SCAN_END_OF_TEXT, 2},
    };
    for (const auto& c : cases) {
        TVariable v;
        const Read r = ReadHtml(c.text, &v);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.stop, c.at) << c.text;
        EXPECT_FALSE(r.error.empty()) << c.text;
    }
    TVariable v;
    // The end-of-file message quotes the text from the innermost open element, here the p and not
    // the div around it.
    EXPECT_EQ(ReadHtml("<div><p>open", &v).error,
              u"Pass error unexpected end of file:-\n<p>open \nError ID = 4097");
    EXPECT_EQ(ReadHtml("<!doctype html public><p/>", &v).error,
              u"HTML format Error, unknown version or character set - line 1, column 22. \nError ID = 30");
    std::string deep;
    // None of these tags is closed, yet the expected status is not the one for an early end:
    // nesting this deep makes the reader give up before it gets there.
    for (int i = 0; i < 100000; ++i) deep += "<b>";
    EXPECT_EQ(ReadHtml(deep, &v).status, SCAN_BAD_STRING_CHAR);
}

// Format 0 turns the notation of each row into a tree. Each character that a name can't hold
// becomes one underscore, so a blank, a quote and an equals sign give three. A structure without a
// tag name is called _0, one with no labels at all is written as bare children, and binary data
// comes out as Base64.
TEST(Html, WriterCases) {
    const struct {
        std::string value;
        std::string text;
    } cases[] = {
        {"{\"@tag\"=>\"p\",\"@class\"=>\"x\",\"a & b\"}", "\r\n<p class=\"x\">a &amp; b</p>"},
        {"{\"@tag\"=>\"div\",{\"@tag\"=>\"br\"},{\"@tag\"=>\"span\"},\"'\"}",
         "\r\n<div>\r\n\t<br>\r\n\t<span></span>&apos;\r\n</div>"},
        {"{\"@tag\"=>u\"p\",\"x\"}", "\r\n<p>x</p>"},
        {"{\"@tag\"=>\"a b<script>\",\"@on x\\\"=\"=>\"1\",\"@ok\"=>TRUE}", "\r\n<a_b_script_ on_x__=\"1\" ok=\"true\"></a_b_script_>"},
        {"{\"x\"=>1,\"@id\"=>2.5}", "\r\n<_0 id=\"2.5\">1</_0>"},
        {"[{\"@tag\"=>\"i\"},{\"@tag\"=>\"b\"}]", "\r\n\t<i></i>\r\n\t<b></b>"},
        {"{\"@tag\"=>\"p\",Bx000102,\"@d\"=>\"<\\\"&\"}", "\r\n<p d=\"&lt;&quot;&amp;\">AAEC</p>"},
    };
    for (const auto& c : cases) {
        TVariable v;
        v.SetStructure(reinterpret_cast<const unsigned char*>(c.value.c_str()), 0u);
        ASSERT_EQ(v.type & 63, TVariable::STRUCTURE) << c.value;
        EXPECT_EQ(WriteWith(WriteHTML, v, nullptr), "<!doctype html>" + c.text) << c.value;
    }
    // What the reader gave writes back to a text that reads the same.
    TVariable read;
    const std::string page = "<!doctype html><html><body class=\"c\"><h1>T&amp;C</h1><table><tr><td>1<td>2</table><br></body></html>";
    ASSERT_EQ(ReadHtml(page, &read).status, 0u);
    TVariable again;
    ASSERT_EQ(ReadHtml(WriteWith(WriteHTML, read, nullptr), &again).status, 0u);
    // The written layout reads back as content: the line break between a child element and its
    // parent's end tag becomes a blank text. The second tree therefore differs from the first and
    // is compared with a spelled-out one.
    EXPECT_EQ(OneLineNotation(again), "{\"@tag\"=>\"html\",{\"@tag\"=>\"body\",\"@class\"=>\"c\",{\"@tag\"=>\"h1\",\"T&C\"},{\"@tag\"=>"
                               "\"table\",{\"@tag\"=>\"tr\",{\"@tag\"=>\"td\",\"1\"},{\"@tag\"=>\"td\",\"2\"},\" \"},\" \"},{\"@tag\"=>\"br\"},\" \"},\" \"}");
}

namespace {

// A random element tree of the writer's model: a div of phrasing elements (which an HTML parser
// nests as written; void ones and a custom element among them), attributes, texts with the
// characters that need escaping.
void RandomElement(std::mt19937& random, TVariable* v, int depth) {
    static const char* const tags[] = {"span", "b", "i", "em", "my-el", "br", "img"};
    static const char* const texts[] = {"a", "<", "&", "\"", "'", ">", "x y", "\xC3\xA9", "12"};
    const auto below = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const char* tag = depth == 0 ? "div" : tags[below(7)];
    (*v)[u"@tag"] = tag;
    const int attributes = below(3);
    for (int i = 0; i < attributes; ++i) {
        std::u16string name = u"@a";
        name += static_cast<char16_t>(u'0' + i);
        std::string value;
        // One to three pieces, so the value is never empty; below(3) is drawn once, as the start
        // of the count.
        for (int k = below(3); k >= 0; --k) value += texts[below(9)];
        (*v)[name.c_str()] = value.c_str();
    }
    // Void elements can hold no children, so they end here with their attributes alone.
    if (std::string(tag) == "br" || std::string(tag) == "img") return;
    // From depth 4 on there is at most one child, and it is an element half the time, so a level
    // leads to a quarter of an element on average. That, not a fixed limit, ends the recursion.
    const int children = below(depth > 3 ? 2 : 4);
    bool lastText = false;
    for (int i = 0; i < children; ++i) {
        // Two texts never stand side by side, because they would run together in the markup; after
        // a text the next child is an element.
        if (below(2) && !lastText) {
            (*v)[static_cast<long long>(v->length)] = texts[below(9)];
            lastText = true;
        } else {
            RandomElement(random, &(*v)[static_cast<long long>(v->length)], depth + 1);
            lastText = false;
        }
    }
}

} // namespace

// python3's html5lib (Debian python3-html5lib) parses the writer's output to the same element
// tree: tags, attributes and texts (compared with white space runs as one blank and trimmed).
TEST(HtmlHtml5lib, WriterOutputParsesToTheSameTree) {
    ASSERT_TRUE(HaveTool("/usr/bin/python3")) << "/usr/bin/python3 is needed";
    // html5lib puts html, head and body around what it parses, so only the children of body are
    // walked. With namespaces left on, the tag names would carry a prefix and find('body') would
    // miss. The text before the first child is in e.text and the text after a child in that
    // child's tail, hence two places that print text.
    const std::string script =
        "import html5lib,sys,re\n"
        "t=sys.stdin.buffer.read().decode('utf-8')\n"
        "doc=html5lib.parse(t,namespaceHTMLElements=False)\n"
        "def norm(s): return re.sub(r'\\s+',' ',s).strip()\n"
        "def walk(e,out):\n"
        "  out.append('<'+e.tag+''.join(' %s=%s'%(k,v) for k,v in sorted(e.attrib.items()))+'>')\n"
        "  if e.text and norm(e.text): out.append(norm(e.text))\n"
        "  for c in e:\n"
        "    walk(c,out)\n"
        "    if c.tail and norm(c.tail): out.append(norm(c.tail))\n"
        "  out.append('</'+e.tag+'>')\n"
        "body=doc.find('body')\n"
        "out=[]\n"
        "for c in body: walk(c,out)\n"
        "print('|'.join(out))\n";
    // The script goes into a file because stdin carries the HTML.
    const std::string scriptPath = TempPath("quarn_html5lib.py");
    {
        // The block closes the stream, so the script is complete on disk before python3 runs it.
        std::ofstream file(scriptPath);
        file << script;
    }
    std::mt19937 random(20);
    for (int round = 0; round < 40; ++round) {
        TVariable tree;
        RandomElement(random, &tree, 0);
        const std::string text = WriteWith(WriteHTML, tree, nullptr);
        const ToolRun run = RunTool("/usr/bin/python3 " + scriptPath, text); // Debian's, with its html5lib
        ASSERT_EQ(run.status, 0) << "python3 with html5lib (Debian python3-html5lib) is needed";
        // Our own reading of the same text, printed the same way.
        TVariable back;
        ASSERT_EQ(ReadHtml(text, &back).status, 0u) << text;
        std::string ours;
        // Repeats the script's walk on our own tree, so that both print the same line: pieces are
        // joined by bars, and every element gets a closing piece, void ones too.
        struct Walk {
            std::string* out;
            // Counterpart of norm() in the script. The four characters here suffice, as the texts
            // and the layout contain no other white space.
            static std::string Norm(const std::string& s) {
                std::string r;
                for (char c : s) {
                    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                        if (!r.empty() && r.back() != ' ') r.push_back(' ');
                    } else {
                        r.push_back(c);
                    }
                }
                while (!r.empty() && r.back() == ' ') r.pop_back();
                return r;
            }
            void Element(const TVariable& e) {
                std::string tag = FindElementByLabel(value::LabelRoot(&e), u"@tag")->value.text;
                std::string open = "<" + tag;
                std::vector<std::pair<std::string, std::string>> attributes;
                std::string pending;
                std::vector<std::string> parts;
                for (long long i = e.FirstIndex(); i < e.length; i = e.NextIndex(i)) {
                    const TVariable* c = FindElementByIndex(value::IndexRoot(&e), i);
                    if (!c) break;
                    if (c->label) {
                        std::string name;
                        for (const char16_t* p = c->label + 1; *p; ++p) name.push_back(static_cast<char>(*p));
                        if (name != "tag") attributes.push_back({name, c->type == TVariable::ASTRING ? c->value.text : "true"});
                    }
                }
                // The script sorts its attributes as well, so their order in the tree doesn't
                // matter.
                std::sort(attributes.begin(), attributes.end());
                for (const auto& [k, v] : attributes) open += " " + k + "=" + v;
                if (!out->empty()) out->push_back('|');
                *out += open + ">";
                std::string text;
                // Texts are gathered until an element or the end, because several text elements in
                // a row on our side correspond to one run in html5lib.
                const auto flush = [&] {
                    const std::string n = Norm(text);
                    if (!n.empty()) *out += "|" + n;
                    text.clear();
                };
                for (long long i = e.FirstIndex(); i < e.length; i = e.NextIndex(i)) {
                    const TVariable* c = FindElementByIndex(value::IndexRoot(&e), i);
                    if (!c) break;
                    if (c->label) continue;
                    if ((c->type & 63) == TVariable::STRUCTURE) {
                        // The text before a child has to come out before the child's own pieces.
                        flush();
                        Element(*c);
                    } else {
                        text += c->value.text;
                    }
                }
                flush();
                *out += "|</" + tag + ">";
            }
        } walk{&ours};
        walk.Element(back);
        EXPECT_EQ(run.output, ours + "\n") << text;
    }
    std::remove(scriptPath.c_str());
}

TEST(Html, SetStructureAndToString) {
    TVariable v;
    TVariable options;
    v.SetStructure(reinterpret_cast<const unsigned char*>("<p>x</p>"), 20, options, nullptr);
    EXPECT_EQ(OneLineNotation(v), "{\"@tag\"=>\"p\",\"x\"}");
    TVariable none;
    TVariable text = v.ToString(20u, none);
    EXPECT_STREQ(text.value.text, "<!doctype html>\r\n<p>x</p>");
    EXPECT_STREQ(v.AString(20u), "<!doctype html>\r\n<p>x</p>");
    // The p is never closed. A failed read leaves NONE in place of the tree v held, and the error
    // comes back in the options variable: its type becomes ERROR_MSG and the status stands in
    // inlineBuffer.
    v.SetStructure(reinterpret_cast<const unsigned char*>("<p>x"), 20, options, nullptr);
    EXPECT_EQ(v.type, TVariable::NONE);
    EXPECT_EQ(options.type, TVariable::ERROR_MSG);
    EXPECT_EQ(options.inlineBuffer.integer, SCAN_END_OF_TEXT);
}
