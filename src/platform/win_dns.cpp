// DnsQuery_A on libresolv: one res_nquery with a resolver state of the call's own (the
// system's configuration), the answer section read with the ns_* parser, each record copied
// into one allocation with its names behind it.
#include "platform/windns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::atomic<platform_test::DnsQueryHook> dnsHook{nullptr};

constexpr int ANSWER_CAPACITY = 65536; // the largest DNS message
constexpr DNS_STATUS INVALID_PARAMETER = 87;

// The answer's length, or the failure's status.
int Query(const char* name, WORD type, unsigned char* answer, DNS_STATUS* status) {
    if (auto hook = dnsHook.load()) {
        const int n = hook(name, type, answer, ANSWER_CAPACITY);
        if (n < 0) *status = DNS_ERROR_RCODE_NAME_ERROR;
        return n < ANSWER_CAPACITY ? n : ANSWER_CAPACITY;
    }
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        *status = DNS_ERROR_RCODE_SERVER_FAILURE;
        return -1;
    }
    const int n = res_nquery(&state, name, ns_c_in, type, answer, ANSWER_CAPACITY);
    if (n < 0) {
        const int error = state.res_h_errno;
        *status = error == HOST_NOT_FOUND ? DNS_ERROR_RCODE_NAME_ERROR
                  : error == NO_DATA      ? DNS_INFO_NO_RECORDS
                                          : DNS_ERROR_RCODE_SERVER_FAILURE;
    }
    res_nclose(&state);
    return n < ANSWER_CAPACITY ? n : ANSWER_CAPACITY;
}

// One record with its owner name and, for MX, the exchanger name stored behind it; null when
// the record cannot be read (status set) or memory ran out.
DNS_RECORDA* CopyRecord(const ns_msg& message, const ns_rr& rr, DNS_STATUS* status) {
    const WORD type = ns_rr_type(rr);
    char exchange[NS_MAXDNAME] = {};
    WORD preference = 0;
    if (type == DNS_TYPE_MX) {
        const unsigned char* data = ns_rr_rdata(rr);
        if (ns_rr_rdlen(rr) < 3 || ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 2,
                                                      exchange, sizeof exchange) < 0) {
            *status = DNS_ERROR_BAD_PACKET;
            return nullptr;
        }
        preference = static_cast<WORD>(data[0] << 8 | data[1]);
    }
    const size_t nameLength = std::strlen(ns_rr_name(rr)) + 1;
    const size_t exchangeLength = type == DNS_TYPE_MX ? std::strlen(exchange) + 1 : 0;
    auto* record =
        static_cast<DNS_RECORDA*>(std::calloc(1, sizeof(DNS_RECORDA) + nameLength + exchangeLength));
    if (!record) {
        *status = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    char* names = reinterpret_cast<char*>(record + 1);
    record->pName = static_cast<char*>(std::memcpy(names, ns_rr_name(rr), nameLength));
    record->wType = type;
    record->wDataLength = ns_rr_rdlen(rr);
    record->dwTtl = ns_rr_ttl(rr);
    if (type == DNS_TYPE_MX) {
        record->Data.MX.pNameExchange =
            static_cast<char*>(std::memcpy(names + nameLength, exchange, exchangeLength));
        record->Data.MX.wPreference = preference;
    }
    return record;
}

} // namespace

DNS_STATUS DnsQuery_A(const char* name, WORD type, DWORD options, void* extra, DNS_RECORDA** results, void*) {
    if (!name || !results || options != DNS_QUERY_STANDARD || extra) return INVALID_PARAMETER;
    *results = nullptr;
    std::vector<unsigned char> answer(ANSWER_CAPACITY);
    DNS_STATUS status = 0;
    const int length = Query(name, type, answer.data(), &status);
    if (length < 0) return status;
    ns_msg message;
    if (ns_initparse(answer.data(), length, &message) != 0) return DNS_ERROR_BAD_PACKET;
    const int count = ns_msg_count(message, ns_s_an);
    if (count == 0) return DNS_INFO_NO_RECORDS;
    DNS_RECORDA** tail = results;
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        DNS_RECORDA* record =
            ns_parserr(&message, ns_s_an, i, &rr) == 0 ? CopyRecord(message, rr, &status) : nullptr;
        if (!record) {
            DnsRecordListFree(*results, DnsFreeRecordList);
            *results = nullptr;
            return status ? status : DNS_ERROR_BAD_PACKET;
        }
        *tail = record;
        tail = &record->pNext;
    }
    return 0;
}

void DnsRecordListFree(DNS_RECORDA* records, DNS_FREE_TYPE) {
    while (records) {
        DNS_RECORDA* next = records->pNext;
        std::free(records);
        records = next;
    }
}

#if QUARN_TEST_HOOKS // a test hook: only in the test configuration
namespace platform_test {
void SetDnsQueryHook(DnsQueryHook hook) {
    dnsHook.store(hook);
}
} // namespace platform_test
#endif
