// The deflate scanner: a bit reader over pieces of the file, canonical Huffman codes with a
// 9-bit lookup table, and the block loop, which counts output instead of writing it.
#include "deflatescan.h"

#include "archive_state.h"

#include <new>

namespace packwell {

namespace {

// Walks a raw deflate stream symbol by symbol and keeps only a running byte count, so it needs no
// window and no output buffer. ScanDeflate reads a block header and hands the block to Scanner,
// whose Stored, Fixed and Dynamic draw on one shared BitReader; the latter two choose the Huffman
// codes and meet in Codes. The count in produced runs on across blocks, because a distance may
// reach back into earlier ones. A read error stays in the BitReader and looks like missing data
// further up, so ScanDeflate checks it before it believes a block's result.
constexpr uint32_t PIECE = 8192;
constexpr int MAX_BITS = 15;
constexpr int FAST_BITS = 9;

// Bits of the stream, least significant first.
struct BitReader {
    BitReader(HANDLE source, uint64_t offset, uint64_t limit) : file(source), position(offset), end(limit) {}
    HANDLE file;
    uint64_t position; // file offset of the next piece
    uint64_t end;
    // Includes the bytes SkipBytes passes over, or Consumed would fall short after a stored block.
    uint64_t fetched = 0; // bytes moved into the bit buffer
    unsigned char piece[PIECE];
    uint32_t pieceLength = 0;
    uint32_t pieceAt = 0;
    uint64_t bits = 0;
    int count = 0;
    uint32_t error = 0;

    // Fills the bit buffer to at least 57 bits, or as far as the data goes.
    void Refill() {
        // With at most 56 bits held, a byte shifted up by count still fits into 64 bits, so a full
        // refill ends with 57 to 64.
        while (count <= 56) {
            if (pieceAt == pieceLength) {
                if (position >= end || error != 0) return;
                const uint64_t length = end - position < PIECE ? end - position : PIECE;
                error = ReadAt(file, position, piece, length);
                if (error != 0) return;
                position += length;
                pieceLength = static_cast<uint32_t>(length);
                pieceAt = 0;
            }
            bits |= uint64_t{piece[pieceAt++]} << count;
            count += 8;
            ++fetched;
        }
    }
    // Takes n bits (n <= 32); false when the data ends first.
    bool Take(int n, uint32_t* value) {
        // Taking 0 bits succeeds even at the end of the data and yields 0, which Codes needs for
        // symbols without extra bits.
        if (count < n) Refill();
        if (count < n) return false;
        *value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;
        return true;
    }
    // Drops the bits up to the next byte boundary.
    void Align() {
        // Whole bytes enter the buffer, so count % 8 is what is left of a partly used byte: with
        // count 61, 5 bits go and 7 bytes stay.
        bits >>= count % 8;
        count -= count % 8;
    }
    // Skips n whole bytes after Align.
    bool SkipBytes(uint64_t n) {
        // Refill reads ahead, so the first bytes to skip may sit in the bit buffer. They are in
        // fetched already; only those skipped below are added to it.
        while (n > 0 && count > 0) {
            bits >>= 8;
            count -= 8;
            --n;
        }
        const uint64_t inPiece = pieceLength - pieceAt;
        if (n <= inPiece) {
            pieceAt += static_cast<uint32_t>(n);
            fetched += n;
            return true;
        }
        // The rest is skipped by moving position, without a read. The piece is marked as used up,
        // so the next Refill loads from the new place.
        n -= inPiece;
        fetched += inPiece;
        pieceAt = pieceLength;
        if (end - position < n) return false;
        position += n;
        fetched += n;
        return true;
    }
    // Bytes used: everything fetched but the whole bytes still unread in the bit buffer.
    uint64_t Consumed() const { return fetched - static_cast<uint64_t>(count / 8); }
};

// A canonical Huffman code.  fast[bits] = length << 9 | symbol for codes of up to 9 bits
// (length 0: longer code, decoded from count and symbol).
struct Huffman {
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[288];
    uint16_t fast[1 << FAST_BITS];

    // False for an over-subscribed code, and for an incomplete one unless incompleteOk and the
    // code is a single code of one bit (zlib's rule).
    bool Build(const uint8_t* lengths, int n, bool incompleteOk) {
        for (uint16_t& c : count) c = 0;
        for (int s = 0; s < n; ++s) ++count[lengths[s]];
        int left = 1;
        int maxLength = 0;
        for (int len = 1; len <= MAX_BITS; ++len) {
            // left is the number of codes of this length still free. Lengths 1, 2, 2 give 1, then
            // 0: complete. Lengths 1, 1, 1 give -1: over-subscribed.
            left = (left << 1) - count[len];
            if (left < 0) return false;
            if (count[len] != 0) maxLength = len;
        }
        // A set with no codes at all passes too, and Decode then returns -1. A block of literals
        // alone can thus go without distance codes.
        if (left > 0 && count[0] != n && !(incompleteOk && maxLength == 1)) return false;
        uint16_t offsets[MAX_BITS + 2];
        offsets[1] = 0;
        for (int len = 1; len <= MAX_BITS; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + count[len]);
        // Sorts the symbols by code length, and by value within a length. Both the table below and
        // the slow path of Decode count through this order.
        for (int s = 0; s < n; ++s) {
            if (lengths[s] != 0) symbol[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        }
        for (uint16_t& f : fast) f = 0;
        uint32_t code = 0;
        int index = 0;
        for (int len = 1; len <= FAST_BITS; ++len) {
            for (int k = 0; k < count[len]; ++k, ++code, ++index) {
                uint32_t reversed = 0;
                // A code arrives with its top bit first, but the buffer holds the first bit
                // lowest, so the index is the code reversed. Code 10 of length 2 becomes index 1
                // and fills 1, 5, 9 and so on, 128 entries, whatever bits follow it.
                for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                for (uint32_t i = reversed; i < (1u << FAST_BITS); i += 1u << len)
                    fast[i] = static_cast<uint16_t>(len << FAST_BITS | symbol[index]);
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol; -1 when the data ends or the bits form no code.
    int Decode(BitReader& in) const {
        if (in.count < MAX_BITS) in.Refill();
        const uint16_t entry = fast[in.bits & ((1u << FAST_BITS) - 1)];
        const int length = entry >> FAST_BITS;
        // Near the end of the data the index is padded with zero bits. A match longer than count
        // rests on that padding and must not be accepted.
        if (length != 0 && length <= in.count) {
            in.bits >>= length;
            in.count -= length;
            return entry & ((1 << FAST_BITS) - 1);
        }
        int code = 0;
        int first = 0;
        int index = 0;
        uint64_t bits = in.bits;
        // Goes one length at a time: first is the first code of that length, index the place of
        // its symbol. With lengths 1, 2, 2 and the bits 1, 0, length 1 fails and sets first to 2
        // and index to 1; code 2 then gives symbol[1].
        for (int len = 1; len <= MAX_BITS && len <= in.count; ++len) {
            code |= static_cast<int>(bits & 1u);
            bits >>= 1;
            const int n = count[len];
            if (code - n < first) {
                in.bits = bits;
                in.count -= len;
                return symbol[index + (code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }
};

// Indexed by symbol - 257. Symbol 266 has base 13 and 1 extra bit, so it stands for length 13 or
// 14.
constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Scanner {
    Scanner(BitReader& reader, uint64_t most) : in(reader), limit(most) {}
    BitReader& in;
    uint64_t limit;
    uint64_t produced = 0;
    Huffman lengths;
    Huffman distances;
    Huffman fixedLengths;
    Huffman fixedDistances;
    bool fixedReady = false;

    // The symbols of one Huffman-coded block up to its end-of-block code; ENDED when it ended.
    DeflateScan Codes(const Huffman& lengthCode, const Huffman& distanceCode) {
        for (;;) {
            const int s = lengthCode.Decode(in);
            if (s < 0) return DeflateScan::DAMAGED;
            if (s < 256) {
                ++produced;
            } else if (s == 256) {
                return DeflateScan::ENDED;
            } else {
                const int l = s - 257;
                uint32_t extra = 0;
                // The range test must come before the table access: the fixed code also has
                // symbols 286 and 287, which stand for no length.
                if (l >= 29 || !in.Take(LENGTH_EXTRA[l], &extra)) return DeflateScan::DAMAGED;
                const uint32_t length = LENGTH_BASE[l] + extra;
                const int d = distanceCode.Decode(in);
                if (d < 0 || d >= 30 || !in.Take(DISTANCE_EXTRA[d], &extra)) return DeflateScan::DAMAGED;
                if (DISTANCE_BASE[d] + extra > produced) return DeflateScan::DAMAGED;
                produced += length;
            }
            // Tested after each symbol, so produced passes the limit by at most one match of 258
            // bytes before the scan stops.
            if (produced > limit) return DeflateScan::TOO_LARGE;
        }
    }

    DeflateScan Stored() {
        in.Align();
        uint32_t length = 0;
        uint32_t complement = 0;
        if (!in.Take(16, &length) || !in.Take(16, &complement)) return DeflateScan::DAMAGED;
        // The inversion also sets the upper 16 bits of the 32-bit value, hence the mask.
        if (length != (~complement & 0xFFFFu) || !in.SkipBytes(length)) return DeflateScan::DAMAGED;
        produced += length;
        return produced > limit ? DeflateScan::TOO_LARGE : DeflateScan::ENDED;
    }

    DeflateScan Fixed() {
        if (!fixedReady) {
            uint8_t l[288];
            for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            uint8_t d[32];
            for (uint8_t& x : d) x = 5;
            fixedLengths.Build(l, 288, false);
            // All 32 codes of 5 bits are needed to make the code complete; Codes turns down
            // symbols 30 and 31.
            fixedDistances.Build(d, 32, false);
            fixedReady = true;
        }
        return Codes(fixedLengths, fixedDistances);
    }

    DeflateScan Dynamic() {
        static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint32_t nlen = 0, ndist = 0, ncode = 0;
        if (!in.Take(5, &nlen) || !in.Take(5, &ndist) || !in.Take(4, &ncode)) return DeflateScan::DAMAGED;
        nlen += 257;
        ndist += 1;
        ncode += 4;
        // Keeps the lengths within l: at most 286 + 30 = 316 of its 320 places.
        if (nlen > 286 || ndist > 30) return DeflateScan::DAMAGED;
        uint8_t l[320] = {};
        for (uint32_t i = 0; i < ncode; ++i) {
            uint32_t v = 0;
            if (!in.Take(3, &v)) return DeflateScan::DAMAGED;
            // The lengths come in the order of ORDER; symbols not reached keep length 0, which
            // means no code.
            l[ORDER[i]] = static_cast<uint8_t>(v);
        }
        Huffman codes;
        if (!codes.Build(l, 19, false)) return DeflateScan::DAMAGED;
        for (uint8_t& x : l) x = 0;
        // Literal/length and distance code lengths form one sequence, so a repeat may run across
        // the border between them.
        for (uint32_t i = 0; i < nlen + ndist;) {
            const int s = codes.Decode(in);
            if (s < 0) return DeflateScan::DAMAGED;
            if (s < 16) {
                l[i++] = static_cast<uint8_t>(s);
                continue;
            }
            uint32_t repeat = 0;
            uint8_t value = 0;
            if (s == 16) {
                if (i == 0 || !in.Take(2, &repeat)) return DeflateScan::DAMAGED;
                value = l[i - 1];
                repeat += 3;
            } else {
                // Both write zeros: 17 takes 3 bits for 3 to 10 of them, 18 takes 7 bits for 11 to
                // 138.
                if (!in.Take(s == 17 ? 3 : 7, &repeat)) return DeflateScan::DAMAGED;
                repeat += s == 17 ? 3 : 11;
            }
            // Must precede the writes, as it is what keeps a long run inside l.
            if (i + repeat > nlen + ndist) return DeflateScan::DAMAGED;
            while (repeat-- > 0) l[i++] = value;
        }
        // Without a code for symbol 256 the block could never end.
        if (l[256] == 0) return DeflateScan::DAMAGED;
        if (!lengths.Build(l, static_cast<int>(nlen), true) ||
            !distances.Build(l + nlen, static_cast<int>(ndist), true)) {
            return DeflateScan::DAMAGED;
        }
        return Codes(lengths, distances);
    }
};

} // namespace

DeflateScan ScanDeflate(HANDLE file, uint64_t offset, uint64_t end, uint64_t limit, uint64_t* consumed,
                        uint64_t* produced, uint32_t* error) {
    BitReader in(file, offset, end);
    Scanner scanner(in, limit);
    *consumed = *produced = 0;
    *error = 0;
    for (;;) {
        uint32_t last = 0;
        uint32_t type = 0;
        // Stands when the data ends inside the 3 header bits.
        DeflateScan result = DeflateScan::DAMAGED;
        if (in.Take(1, &last) && in.Take(2, &type)) {
            result = type == 0   ? scanner.Stored()
                     : type == 1 ? scanner.Fixed()
                     : type == 2 ? scanner.Dynamic()
                                 : DeflateScan::DAMAGED;
        }
        // Comes before the result, since a failed read makes the block look DAMAGED.
        if (in.error != 0) {
            *error = in.error;
            return DeflateScan::FAILED;
        }
        if (result != DeflateScan::ENDED) return result;
        if (last != 0) {
            *consumed = in.Consumed();
            *produced = scanner.produced;
            return DeflateScan::ENDED;
        }
    }
}

} // namespace packwell
