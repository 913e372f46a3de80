// DnsQuery_A over answers given through the test hook: MX records with written-out and
// compressed exchanger names, answer order, empty and damaged answers, a missing name and
// argument checks.
#include "platform/windns.h"
#include "platform/dns_message.h"

#include <gtest/gtest.h>

#include <string>

using namespace dnsmessage;

namespace {

// Feeds hand-made answer messages to DnsQuery_A and compares the record list it returns, flattened
// to one line of text. Query puts the message into g_answer, installs Hook, runs the query,
// removes the hook and then walks and frees the list. The hook has no context argument, so the
// message reaches it through this global, which must be set before the query.
std::string g_answer; // what the hook answers; empty: the name does not exist

int Hook(const char*, int, unsigned char* answer, int size) {
    return g_answer.empty() ? -1 : Answer(g_answer, answer, size);
}

// "status|name type ttl [preference exchanger]; ..." of one query of example.test.
std::string Query(const std::string& message, WORD type = DNS_TYPE_MX) {
    g_answer = message;
    platform_test::SetDnsQueryHook(Hook);
    // Starts as a non-null dummy so that a failed query has to set it to null itself; otherwise
    // the loop below would follow the dummy.
    DNS_RECORDA* records = reinterpret_cast<DNS_RECORDA*>(1);
    const DNS_STATUS status =
        DnsQuery_A("example.test", type, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    platform_test::SetDnsQueryHook(nullptr);
    std::string out = std::to_string(status) + "|";
    for (DNS_RECORDA* r = records; r; r = r->pNext) {
        out += std::string(r->pName) + " " + std::to_string(r->wType) + " " + std::to_string(r->dwTtl);
        // The MX fields are read only for MX records, since Data is a union whose content depends
        // on the type.
        if (r->wType == DNS_TYPE_MX)
            out += " " + std::to_string(r->Data.MX.wPreference) + " " + r->Data.MX.pNameExchange;
        out += ";";
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    return out;
}

} // namespace

TEST(WinDns, AnswersThroughTheHook) {
    const std::string aRecord("\x7F\0\0\x01", 4);
    // The message for example.test has 12 header bytes, 14 for the name and 4 for type and class,
    // so the answer starts at 30. Cutting at 40 therefore ends it just before the record's data
    // length. The pointer C0 FF names offset 255, beyond the 46 bytes of its message, and "\x02mx"
    // followed by C0 0C reads as mx plus the name at offset 12.
    struct Case {
        const char* what;
        std::string message;
        const char* expected;
    } cases[] = {
        {"MX, exchanger written out",
         Message("example.test", 15, {{kQuestionName, 15, MxData(10, Name("mail.example.test"))}}),
         "0|example.test 15 300 10 mail.example.test;"},
        {"MX, exchanger compressed against the question",
         Message("example.test", 15, {{kQuestionName, 15, MxData(5, "\x02mx" + kQuestionName)}}),
         "0|example.test 15 300 5 mx.example.test;"},
        {"answer order kept",
         Message("example.test", 15,
                 {{Name("alias.test"), 1, aRecord},
                  {kQuestionName, 15, MxData(1, Name("a.test"))},
                  {kQuestionName, 15, MxData(2, Name("b.test"))}}),
         "0|alias.test 1 300;example.test 15 300 1 a.test;example.test 15 300 2 b.test;"},
        {"empty answer", Message("example.test", 15, {}), "9501|"},
        {"MX data too short", Message("example.test", 15, {{kQuestionName, 15, std::string("\0\x01", 2)}}),
         "9502|"},
        {"exchanger pointing past the end",
         Message("example.test", 15, {{kQuestionName, 15, MxData(1, std::string("\xC0\xFF", 2))}}), "9502|"},
        {"message cut inside the answer",
         Message("example.test", 15, {{kQuestionName, 15, MxData(1, Name("mail.test"))}}).substr(0, 40),
         "9502|"},
        {"header only", std::string(6, '\0'), "9502|"},
        {"no such name", "", "9003|"},
    };
    for (const Case& c : cases) EXPECT_EQ(Query(c.message), c.expected) << c.what;
}

TEST(WinDns, ArgumentChecks) {
    DNS_RECORDA* records = nullptr;
    int dummy = 0;
    EXPECT_EQ(DnsQuery_A(nullptr, DNS_TYPE_MX, DNS_QUERY_STANDARD, nullptr, &records, nullptr), 87);
    EXPECT_EQ(DnsQuery_A("a.test", DNS_TYPE_MX, DNS_QUERY_STANDARD, nullptr, nullptr, nullptr), 87);
    EXPECT_EQ(DnsQuery_A("a.test", DNS_TYPE_MX, 8, nullptr, &records, nullptr), 87);
    EXPECT_EQ(DnsQuery_A("a.test", DNS_TYPE_MX, DNS_QUERY_STANDARD, &dummy, &records, nullptr), 87);
    // Still null after the refused calls, so there is nothing to free.
    EXPECT_EQ(records, nullptr);
    DnsRecordListFree(nullptr, DnsFreeRecordList);
}
