// PHP forms: serialize() text and array literals read (also as php-cli writes them), hostile
// byte counts and entry counts, the array literal writer (layouts, escapes, sparse indexes),
// round trips through our readers and through php-cli itself.
#include "format_support.h"
#include "tools.h"

#include "script/value/notation.h"
#include "script/value/php.h"
#include "script/value/scanner.h"
#include "script/value/text_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace format_test;

namespace {

// ReadWith supplies the five arguments, and the lambda fits them to this parser, which takes one
// more at its end than ParsePHPArray does. The Read that comes back carries the status, the offset
// where reading stopped and the error text.
Read Serialized(const std::string& text, TVariable* target) {
    return ReadWith([](auto s, auto e, auto o, auto t, auto m) { return ParsePHPSerialize(nullptr, s, e, o, t, m, nullptr); },
                    text, target);
}
Read Literal(const std::string& text, TVariable* target) {
    return ReadWith([](auto s, auto e, auto o, auto t, auto m) { return ParsePHPArray(nullptr, s, e, o, t, m); }, text,
                    target);
}

std::string WritePhp(const TVariable& v) {
    return WriteWith(WritePHPArray, v, nullptr);
}

// Passed to SameTree wherever a tree went through our array writer or through php. The writer may
// put elements in another order than the tree has them: the Writer test adds index -1 last and
// finds it written first.
const Compare kByLabel{true, false};

} // namespace

TEST(PhpSerialize, ReadsEveryForm) {
    // The string s:5 holds a quote and a semicolon among its five bytes (a;b"c), so its end can
    // only come from the count. The letter before the colon decides the type: d:3; gives the float
    // 3.0, not an integer.
    const struct {
        std::string text;
        std::string notation;
    } cases[] = {
        {"a:2:{s:1:\"a\";i:1;i:5;s:2:\"xy\";}", "{\"a\"=>1,5=>\"xy\"}"},
        {"s:5:\"a;b\"c\";", "\"a;b\\\"c\""},
        {"a:1:{i:0;i:7;}", "[7]"},
        {"a:3:{i:0;d:0.5;i:1;d:INF;i:2;d:-INF;}", "[0.5,Infinity,-Infinity]"},
        {"d:NAN;", "NaN"},
        {"d:1.0E+25;", "1e25"},
        {"d:3;", "3.0"},
        {"b:1;", "true"},
        {"N;", "null"},
        {"a:2:{i:0;N;i:1;a:0:{}}", "[null,[]]"},
        {"s:0:\"\";", "\"\""},
    };
    for (const auto& c : cases) {
        TVariable v;
        const Read r = Serialized(c.text, &v);
        ASSERT_EQ(r.status, 0u) << c.text << " " << Utf8(r.error);
        // The stop must lie behind the last semicolon or brace; a reader that left the closing
        // mark unread would still give the right tree.
        EXPECT_EQ(r.stop, c.text.size()) << c.text;
        EXPECT_TRUE(SameTree(v, FromNotation(c.notation))) << c.text;
    }
}

TEST(PhpSerialize, HostileCountsFailAtOnce) {
    // Byte counts are tried larger than the text, negative, and at the top of the signed 64-bit
    // range, where adding the count to a position would overflow. Entry counts promise more
    // entries than follow. An array whose entries are complete but whose brace is missing has a
    // code of its own.
    const struct {
        std::string text;
        uint32_t status;
    } cases[] = {
        {"s:999999999:\"ab\";", SCAN_BAD_STRING_CHAR},
        {"s:-1:\"ab\";", SCAN_BAD_STRING_CHAR},
        {"s:9223372036854775807:\"\";", SCAN_BAD_STRING_CHAR},
        {"a:4000000000:{i:0;i:1;}", SCAN_BAD_STRING_CHAR},
        {"a:2:{i:0;i:1;}", SCAN_BAD_STRING_CHAR},
        {"a:2:{x:0;i:1;}", SCAN_BAD_STRING_CHAR},
        {"a:-1:{}", SCAN_BAD_STRING_CHAR},
        {"a:1:{i:0;i:7;", SCAN_ELEMENT_NOT_CLOSED},
        {"O:8:\"stdClass\":0:{}", SCAN_BAD_STRING_CHAR},
        {"i:5", SCAN_BAD_STRING_CHAR},
        {"s:3:\"abc\"", SCAN_BAD_STRING_CHAR},
        {"ab", SCAN_BAD_STRING_CHAR},
    };
    for (const auto& c : cases) {
        TVariable v;
        const Read r = Serialized(c.text, &v);
        EXPECT_EQ(r.status, c.status) << c.text;
        // rfind with position 0 can match only at the start, so this checks a prefix without
        // searching the whole message.
        EXPECT_EQ(r.error.rfind(u"Pass error", 0), 0u) << c.text;
    }
    // Nesting beyond the bound.
    std::string deep;
    // Every nine-byte piece opens an array inside the previous one, so a reader that recursed
    // without a bound would go 100000 calls deep.
    for (int i = 0; i < 100000; ++i) deep += "a:1:{i:0;";
    TVariable v;
    EXPECT_EQ(Serialized(deep, &v).status, SCAN_BAD_STRING_CHAR);
}

TEST(PhpArray, ReadsLiterals) {
    const struct {
        std::string text;
        std::string notation;
    } cases[] = {
        {"array('a' => 1, 'b' => array(1, 2))", "{\"a\"=>1,\"b\"=>[1,2]}"},
        {"array(1,2)", "[1,2]"},
        {"ARRAY ( 5 => 'x', 'y' )", "[5=>\"x\",\"y\"]"},
        {"array('it\\'s \\\\ \\n', \"tab\\t\")", "[\"it's \\\\ \\\\n\",\"tab\\t\"]"},
        {"array(NULL, TRUE, false, 1.5, -2, NAN, INF, -INF, word)", "[null,true,false,1.5,-2,NaN,Infinity,-Infinity,\"word\"]"},
        {"array('x' => 'a', )", "{\"x\"=>\"a\"}"},
    };
    for (const auto& c : cases) {
        TVariable v;
        const Read r = Literal(c.text, &v);
        ASSERT_EQ(r.status, 0u) << c.text << " " << Utf8(r.error);
        EXPECT_EQ(r.stop, c.text.size()) << c.text;
        EXPECT_TRUE(SameTree(v, FromNotation(c.notation))) << c.text << " -> " << v.AString(0u);
    }
    TVariable empty;
    EXPECT_EQ(Literal("array()", &empty).status, 0u);
    EXPECT_EQ(empty.type, TVariable::STRUCTURE); // an empty array, as the writer writes one
    TVariable v;
    const Read bad = Literal("array(1 2)", &v);
    EXPECT_EQ(bad.status, SCAN_ELEMENT_NOT_CLOSED);
    // Offset 8 is the digit 2: the blank at 7 is skipped before the reader looks for a comma or
    // the closing bracket.
    EXPECT_EQ(bad.stop, 8u);
    std::string deep;
    // This reader reports the depth bound with the same code as a missing bracket, so the status
    // alone does not tell the two apart.
    for (int i = 0; i < 100000; ++i) deep += "array(";
    TVariable w;
    EXPECT_EQ(Literal(deep, &w).status, SCAN_ELEMENT_NOT_CLOSED);
}

TEST(PhpArray, Writer) {
    TVariable b;
    b[u"z"] = 0LL;
    b[u"b"][0LL] = 1LL;
    b[u"b"][1LL] = 2LL;
    // The value written is itself an element labelled b, yet that label stays out of the text:
    // only the content is written.
    EXPECT_EQ(WritePhp(b[u"b"]), " array ( 1, 2)");
    EXPECT_EQ(WritePhp(FromNotation("[1,2,3]")), " array ( 1, 2, 3)");
    EXPECT_EQ(WritePhp(FromNotation("[1.5,1234567.5,null,true]")), " array ( 1.5, 1234567.5, null, true)");
    // A label changes the layout to one element per line with a comma after the last. 7 needs its
    // key because it does not follow -1; 8 is left out because PHP itself numbers the element
    // after 7 so.
    EXPECT_EQ(WritePhp(FromNotation("{\"it's\"=>\"a\\\\b'c\",7=>1,8=>2,-1=>3}")),
              " array ( -1 => 3, \n\t'it\\'s' => 'a\\\\b\\'c', \n\t7 => 1, \n\t2,\n)"); // next free index 9
    EXPECT_EQ(WritePhp(FromNotation("[u\"\xC3\xA9\"]")), " array ( '\xC3\xA9')");
    // Binary data has no literal of its own here and becomes an array of its byte values, 01 ff
    // giving 1 and 255.
    EXPECT_EQ(WritePhp(FromNotation("[NaN,Infinity,-Infinity,Bx01ff]")), " array ( NAN, INF, -INF, array(1,255))");
    // A list that holds a list also gets the closing line. The second blank after the bracket is
    // the one the inner array's text starts with.
    EXPECT_EQ(WritePhp(FromNotation("[[1]]")), " array (  array ( 1),\n)");
    EXPECT_EQ(WritePhp(FromNotation("[]")), "array()");
}

TEST(PhpArray, RandomTreesRoundTrip) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        TreeMaker maker(seed, kPhpModel);
        TVariable tree;
        maker.Fill(&tree, 0);
        const std::string text = WritePhp(tree);
        TVariable back;
        const Read r = Literal(text, &back);
        ASSERT_EQ(r.status, 0u) << seed << ": " << text << " " << Utf8(r.error);
        ASSERT_TRUE(SameTree(tree, back, "$", kByLabel)) << seed << ": " << text << "\n" << back.AString(0u);
    }
}

// php-cli: its serialize() and var_export() texts are read correctly, and our literals for
// random trees are valid PHP that gives the same data back.
TEST(PhpCli, FixturesAndRandomTrees) {
    ASSERT_TRUE(HaveTool("php")) << "php-cli is needed (scripts/setup-deps.sh installs it)";
    const struct {
        std::string expression;
        std::string notation;
    } fixtures[] = {
        {"['a' => 1, 5 => 'xy', 'n' => null, 't' => true, 'f' => 0.1, 'e' => 1e300]",
         "{\"a\"=>1,5=>\"xy\",\"n\"=>null,\"t\"=>true,\"f\"=>0.1,\"e\"=>1e300}"},
        {"[[1, [2, []]], \"caf\\u{e9}\", 'q\"\\'\\\\', -0.5, INF, -INF]",
         "[[1,[2,[]]],\"caf\xC3\xA9\",\"q\\\"'\\\\\",-0.5,Infinity,-Infinity]"},
        {"[3 => 'a', 1 => 'b', 'k' => [10 => 'c']]", "{3=>\"a\",1=>\"b\",\"k\"=>{10=>\"c\"}}"},
    };
    for (const auto& f : fixtures) {
        TVariable expected = FromNotation(f.notation);
        // The expression travels in a file that php includes, so its quotes and backslashes never
        // meet the shell's quoting.
        const ToolRun s = RunTool("php -r 'echo serialize(include \"{in}\");'", "<?php return " + f.expression + ";");
        ASSERT_EQ(s.status, 0) << f.expression;
        TVariable a;
        ASSERT_EQ(Serialized(s.output, &a).status, 0u) << s.output;
        EXPECT_TRUE(SameTree(a, expected, "$", kByLabel)) << s.output;
        const ToolRun e = RunTool("php -r 'var_export(include \"{in}\");'", "<?php return " + f.expression + ";");
        ASSERT_EQ(e.status, 0) << f.expression;
        TVariable b;
        ASSERT_EQ(Literal(e.output, &b).status, 0u) << e.output;
        EXPECT_TRUE(SameTree(b, expected, "$", kByLabel)) << e.output;
    }
    // Random trees: one PHP file returns them all; php serializes each (length-prefixed).
    std::vector<TVariable> trees(200);
    std::string file = "<?php return [\n";
    for (uint32_t seed = 0; seed < trees.size(); ++seed) {
        TreeMaker maker(1000 + seed, kPhpModel);
        maker.Fill(&trees[seed], 0);
        // The trailing comma after the last tree is valid in a PHP array. One literal that php
        // cannot parse spoils the whole file, so the run fails for all trees together.
        file += WritePhp(trees[seed]) + ",\n";
    }
    file += "];\n";
    // The serialized texts contain colons and braces themselves, so each goes out behind its byte
    // length. The list [7] arrives as 14:a:1:{i:0;i:7;} in the output.
    const ToolRun run = RunTool("php -r 'foreach ((include \"{in}\") as $x) { $s = serialize($x); echo strlen($s), \":\", $s; }'", file);
    ASSERT_EQ(run.status, 0) << run.output.substr(0, 400);
    size_t at = 0;
    for (uint32_t seed = 0; seed < trees.size(); ++seed) {
        // The search must start exactly at a record, where the first colon ends the length. For a
        // first record of 14 bytes the colon is at 2, the text starts at 3 and the next record at
        // 2 + 1 + 14 = 17.
        const size_t colon = run.output.find(':', at);
        ASSERT_NE(colon, std::string::npos) << seed;
        const size_t n = std::stoul(run.output.substr(at, colon - at));
        const std::string text = run.output.substr(colon + 1, n);
        at = colon + 1 + n;
        TVariable back;
        ASSERT_EQ(Serialized(text, &back).status, 0u) << text;
        ASSERT_TRUE(SameTree(trees[seed], back, "$", kByLabel)) << seed << ": " << WritePhp(trees[seed]) << "\n" << text;
    }
}
