// DNS queries of the Windows-API subset (DnsQuery_A) on the system's stub resolver
// (libresolv's res_nquery with the system's resolver configuration).
//
// Contract:
//  - DnsQuery_A asks for one record type of one name (class IN) and returns 0 with the records
//    of the answer section in answer order as a list, or a DNS status code and no list: 9003
//    the name does not exist, 9501 the name has no record of that type (also an empty answer),
//    9002 no usable answer from the servers, 9502 an answer that cannot be read, 87 a null
//    name or result, options other than DNS_QUERY_STANDARD, or extra data.
//  - Every record carries its owner name, type and time to live; an MX record also its
//    preference and exchanger name.  Records of other types carry no data.
//  - The list lives in one allocation per record and goes back through DnsRecordListFree.
//  - The query waits at most as long as the resolver configuration allows (time-out and
//    attempts of resolv.conf); it cannot be cancelled.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

typedef LONG DNS_STATUS;

constexpr WORD DNS_TYPE_A = 1;
constexpr WORD DNS_TYPE_MX = 15;
constexpr DWORD DNS_QUERY_STANDARD = 0;

constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;
constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1 };

struct DNS_MX_DATAA {
    char* pNameExchange;
    WORD wPreference;
    WORD Pad;
};

struct DNS_RECORDA {
    DNS_RECORDA* pNext;
    char* pName;
    WORD wType;
    WORD wDataLength; // bytes of the record's data on the wire
    DWORD Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_MX_DATAA MX;
    } Data;
};

DNS_STATUS DnsQuery_A(const char* name, WORD type, DWORD options, void* extra, DNS_RECORDA** results,
                      void* reserved);
void DnsRecordListFree(DNS_RECORDA* records, DNS_FREE_TYPE freeType);

namespace platform_test {
// Answers every DnsQuery_A instead of the resolver: fills `answer` (capacity `size`) with a DNS
// message and returns its length, or -1 for a name that does not exist; null restores the
// resolver.
using DnsQueryHook = int (*)(const char* name, int type, unsigned char* answer, int size);
void SetDnsQueryHook(DnsQueryHook hook);
} // namespace platform_test
