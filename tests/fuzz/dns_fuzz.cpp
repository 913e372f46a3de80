// libFuzzer target of the DNS answer reader behind DnsQuery_A: the input is the answer the
// resolver gives (through the platform's query hook).  With the first byte odd, the answer is a
// well-formed header and question followed by the input as its answer section (the second byte
// the record count), so that the records themselves are explored.  Every record list is walked
// and freed; a crash or a sanitizer report is a finding.
#include "platform/dns_message.h"
#include "platform/windns.h"

#include <cstdint>
#include <string>

namespace {

std::string g_answer;

int Hook(const char*, int, unsigned char* answer, int size) {
    return dnsmessage::Answer(g_answer, answer, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[0] & 1) {
        std::string head = dnsmessage::Message("example.test", DNS_TYPE_MX, {});
        head[7] = static_cast<char>(data[1]); // the answer count
        g_answer = head + input;
    } else {
        g_answer = std::string(reinterpret_cast<const char*>(data), size);
    }
    platform_test::SetDnsQueryHook(Hook);
    DNS_RECORDA* records = nullptr;
    if (DnsQuery_A("example.test", DNS_TYPE_MX, DNS_QUERY_STANDARD, nullptr, &records, nullptr) == 0) {
        size_t total = 0;
        for (DNS_RECORDA* r = records; r; r = r->pNext) {
            total += std::string(r->pName).size();
            if (r->wType == DNS_TYPE_MX) total += std::string(r->Data.MX.pNameExchange).size();
        }
        if (total == SIZE_MAX) return 1;
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    return 0;
}
