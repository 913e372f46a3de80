// Command-line dispatch by suffix, the hand-over message, the error box text and the help
// page addresses.
#include "editor/core/commandline.h"
#include "editor/core/errortext.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, DispatchBySuffix) {
    struct Case {
        std::u16string line;
        CommandLineKind kind;
        std::u16string path;
    };
    // The closing quote is part of the suffix, so the same path is a table with it and a document
    // without it. Recognised files come back without quotes, while a document keeps its line
    // unchanged.
    const Case cases[] = {
        {u"", CommandLineKind::EMPTY, u""},
        {u"\"/d/t.qst\"", CommandLineKind::TABLE_FILE, u"/d/t.qst"},
        {u"\"/d/T.QST\"", CommandLineKind::TABLE_FILE, u"/d/T.QST"},
        {u"/d/t.qst\"", CommandLineKind::TABLE_FILE, u"/d/t.qst"},       // no opening quote
        {u"/d/t.qst", CommandLineKind::DOCUMENT, u"/d/t.qst"},           // unquoted: the opener
        {u"\"/d/s.wd\"", CommandLineKind::SCRIPT_SOURCE, u"/d/s.wd"},
        {u"\"/d/s.cwd\"", CommandLineKind::COMPILED_SCRIPT, u"/d/s.cwd"},
        {u"\"/d/db.qsc\"", CommandLineKind::DOCUMENT, u"\"/d/db.qsc\""},
        {u".wd\"", CommandLineKind::SCRIPT_SOURCE, u".wd"},
        {u"wd\"", CommandLineKind::DOCUMENT, u"wd\""},                    // 3 characters
        {u".qst\"", CommandLineKind::TABLE_FILE, u".qst"},               // 5 characters
        {u"qst\"", CommandLineKind::DOCUMENT, u"qst\""},                 // 4
    };
    for (const Case& c : cases) {
        CommandLineTarget target = DispatchCommandLine(c.line);
        // Copying unit by unit into a narrow string is enough for the message, since the lines are
        // plain ASCII.
        EXPECT_EQ(target.kind, c.kind) << std::string(c.line.begin(), c.line.end());
        EXPECT_EQ(target.path, c.path);
    }
    EXPECT_EQ(StripQuotes(u"\"/a b/c.qsc\""), u"/a b/c.qsc");
    // Joining adds the quotes that the dispatch by suffix depends on.
    EXPECT_EQ(JoinCommandLine({u"/a b/c.qst"}), u"\"/a b/c.qst\"");
    EXPECT_EQ(JoinCommandLine({}), u"");
}

TEST(CommandLineTest, HandOverMessagesAreCheckedBeforeUse) {
    std::vector<uint8_t> message = EncodeHandOver(u"\"/d/x.qsc\"");
    // The text has 10 characters, 11 with the terminator, so 22 bytes follow a 4-byte length. The
    // length does not count itself, and its lowest byte comes first.
    ASSERT_EQ(message.size(), 4u + 11 * 2);
    EXPECT_EQ(message[0], 22);
    std::u16string line;
    // Decoding takes the body alone, so the length in front is skipped.
    ASSERT_TRUE(DecodeHandOver(message.data() + 4, message.size() - 4, &line));
    EXPECT_EQ(line, u"\"/d/x.qsc\"");

    // The shortest valid body is one character and the terminator.
    EXPECT_TRUE(HandOverLengthValid(4));
    EXPECT_FALSE(HandOverLengthValid(2));                        // the terminator alone
    EXPECT_FALSE(HandOverLengthValid(7));                        // odd
    EXPECT_FALSE(HandOverLengthValid(HANDOVER_MAX_BYTES + 2));   // too long
    const std::vector<uint8_t> bad[] = {
        {'a', 0, 'b', 0},          // no terminator
        {'a', 0, 0, 0, 'b', 0, 0, 0}, // a zero inside
        {'a', 0, 0},               // odd
        {0, 0},                    // empty text
    };
    for (const std::vector<uint8_t>& body : bad)
        EXPECT_FALSE(DecodeHandOver(body.data(), body.size(), &line));
}

TEST(ErrorTextTest, EngineErrorBoxAndHelpPages) {
    // The upper 32 bits are printed before the dot and the lower 32 after it, both in decimal: 0x1
    // and 0x16 give 1.22.
    EXPECT_EQ(FormatEngineErrorText(u"Open Table (3)", u"The table file has an older version.", 0x100000016ull),
              u"Unable to Open Table (3).\nThe table file has an older version.\nError Code = 1.22");
    // An empty message still keeps its own line, hence the two line breaks.
    EXPECT_EQ(FormatEngineErrorText(u"Open Database", u"", 0x200000005ull), u"Unable to Open Database.\n\nError Code = 2.5");
    // Both halves are read as signed numbers.
    EXPECT_EQ(FormatEngineErrorText(u"x", u"", 0xFFFFFFFFFFFFFFFFull), u"Unable to x.\n\nError Code = -1.-1");
    std::u16string site = documentationSite;
    EXPECT_EQ(DocumentationAddress(u"CQuarnix/Editor-Options"),
              site + u"/Documentation/CQuarnix/Editor-Options?so-source=sdk");
    // A null and an empty page both lead to the general page.
    EXPECT_EQ(DocumentationAddress(nullptr), site + u"/Developers?so-source=sdk");
    EXPECT_EQ(DocumentationAddress(u""), site + u"/Developers?so-source=sdk");
}

} // namespace
