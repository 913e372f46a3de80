// Reading an archive's directory: the end record found from the end of the file, the walk of
// the local headers when no end record can be used, and recovery from the local headers of a
// damaged archive.
#include "archive_state.h"
#include "deflatescan.h"

#include "shared/fileutil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace packwell;

namespace {

// The end record, its comment (up to 65535 bytes) and a Zip64 end locator in front of it.
constexpr uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr uint64_t TAIL_SIZE = END_RECORD_SIZE + MAX_TEXT_LENGTH + ZIP64_LOCATOR_SIZE;
// Recovery reads and inflates in pieces of 8 KiB.
constexpr uint32_t RECOVERY_PIECE = 8192;
// Recovery expands deflated data to checksum it up to this many bytes per byte of the archive.
constexpr uint64_t EXPANSION_PER_BYTE = 8;
constexpr uint64_t EXPANSION_FLOOR = 64u << 20;

// What a directory reader concluded besides the results it returns: no usable end record, or a
// directory that does not agree with its end record.
constexpr uint32_t NOT_FOUND = 0xFFFFFFFFu;
constexpr uint32_t DAMAGED = 0xFFFFFFFEu;

bool IsZip64Marker(uint32_t value) {
    return value == 0xFFFFFFFFu;
}

// Frees an entry list that never reached the state.
void FreeList(Entry* first) {
    while (first != nullptr) {
        Entry* next = first->next;
        FreeEntry(first);
        first = next;
    }
}

// Entries may not share bytes: in the order of their local headers, each entry's local header,
// name and data (as the directory records them) end before the next entry begins, and the last
// one before the directory.  Otherwise one stream of data could stand for many entries and
// expand many times over.  Each entry's dataEnd becomes the start of what follows it.
uint32_t CheckLayout(Entry* first, uint32_t count, uint64_t directoryOffset) {
    if (count == 0) return 0;
    auto** order = static_cast<Entry**>(std::malloc(count * sizeof(Entry*)));
    if (order == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t n = 0;
    bool sorted = true;
    for (Entry* e = first; e != nullptr && n < count; e = e->next) {
        if (n > 0 && order[n - 1]->localHeaderOffset > e->localHeaderOffset) sorted = false;
        order[n++] = e;
    }
    if (!sorted) {
        std::sort(order, order + n,
                  [](const Entry* a, const Entry* b) { return a->localHeaderOffset < b->localHeaderOffset; });
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < n && result == 0; ++i) {
        const Entry& e = *order[i];
        const uint64_t end = uint64_t{e.localHeaderOffset} + LOCAL_HEADER_SIZE + e.nameLength + e.compressedSize;
        const uint64_t next = i + 1 < n ? order[i + 1]->localHeaderOffset : directoryOffset;
        if (end > next) result = DAMAGED;
        order[i]->dataEnd = next;
    }
    std::free(order);
    return result;
}

struct DirectoryReader {
    ArchiveState& state;
    uint64_t fileSize = 0;
    uint64_t checksummed = 0;
    uint64_t expanded = 0; // bytes that recovery expanded to checksum deflated data

    // Forgets the end-record fields and comment read by an attempt that did not succeed.
    void ClearEndRecord() {
        std::free(state.comment);
        state.comment = nullptr;
        state.commentLength = 0;
        state.diskNumber = state.directoryDisk = state.entriesOnDisk = state.totalEntries = 0;
        state.directorySize = state.directoryOffset = 0;
        state.writePosition = 0;
    }

    uint32_t ReadSignature(uint64_t offset, uint32_t* signature) {
        unsigned char bytes[4];
        if (offset + 4 > fileSize) return ERROR_HANDLE_EOF;
        uint32_t result = ReadAt(state.file, offset, bytes, 4);
        if (result == 0) *signature = Get32(bytes);
        return result;
    }

    // Builds an entry from a central header image of 46 bytes and the bytes that follow it;
    // NOT_ARCHIVE for Zip64 values, which this library cannot represent.
    static uint32_t EntryFromCentral(const unsigned char* record, const unsigned char* tail, Entry** out) {
        *out = nullptr;
        Entry* e = NewEntry();
        if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        e->versionMadeBy = Get16(record + 4);
        e->versionNeeded = Get16(record + 6);
        e->flags = Get16(record + 8);
        e->method = Get16(record + 10);
        e->time = Get16(record + 12);
        e->date = Get16(record + 14);
        e->crc = Get32(record + 16);
        e->compressedSize = Get32(record + 20);
        e->uncompressedSize = Get32(record + 24);
        e->nameLength = Get16(record + 28);
        e->extraLength = Get16(record + 30);
        e->commentLength = Get16(record + 32);
        e->diskStart = Get16(record + 34);
        e->internalAttributes = Get16(record + 36);
        e->externalAttributes = Get32(record + 38);
        e->localHeaderOffset = Get32(record + 42);
        e->name = CopyBytes(tail, e->nameLength);
        e->extra = CopyBytes(tail + e->nameLength, e->extraLength);
        e->comment = CopyBytes(tail + e->nameLength + e->extraLength, e->commentLength);
        if (e->name == nullptr || e->extra == nullptr || e->comment == nullptr) {
            FreeEntry(e);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (IsZip64Marker(e->compressedSize) || IsZip64Marker(e->uncompressedSize) ||
            IsZip64Marker(e->localHeaderOffset) || e->diskStart == 0xFFFFu) {
            FreeEntry(e);
            return RESULT_NOT_ARCHIVE;
        }
        *out = e;
        return 0;
    }

    // Reads the central directory of size bytes at offset; DAMAGED when it is not exactly the
    // given number of consistent records, NOT_ARCHIVE for Zip64 values.
    uint32_t ReadCentralDirectory(uint64_t offset, uint64_t size, uint32_t expectedCount) {
        auto* directory = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
        if (directory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        uint32_t result = ReadAt(state.file, offset, directory, size);
        Entry* first = nullptr;
        Entry* last = nullptr;
        uint32_t count = 0;
        uint64_t at = 0;
        while (result == 0 && at < size) {
            const unsigned char* record = directory + at;
            if (size - at < CENTRAL_HEADER_SIZE || Get32(record) != CENTRAL_SIGNATURE) {
                result = DAMAGED;
                break;
            }
            const uint64_t length =
                CENTRAL_HEADER_SIZE + uint64_t{Get16(record + 28)} + Get16(record + 30) + Get16(record + 32);
            if (size - at < length || count == MAX_ENTRIES) {
                result = DAMAGED;
                break;
            }
            Entry* e = nullptr;
            result = EntryFromCentral(record, record + CENTRAL_HEADER_SIZE, &e);
            if (result != 0) break;
            (last == nullptr ? first : last->next) = e;
            last = e;
            ++count;
            at += length;
        }
        std::free(directory);
        if (result == 0 && count != expectedCount) result = DAMAGED;
        if (result == 0) result = CheckLayout(first, count, offset);
        return Adopt(first, result);
    }

    // Hands a list read in full over to the state, or frees it after a failure.
    uint32_t Adopt(Entry* first, uint32_t result) {
        if (result != 0) {
            FreeList(first);
            return result;
        }
        for (Entry* e = first; e != nullptr;) {
            Entry* next = e->next;
            state.AppendEntry(e);
            e = next;
        }
        return 0;
    }

    // Finds the end record by searching back from the end of the file.  NOT_FOUND when there is
    // none whose directory offset and size place the directory right in front of it.
    uint32_t ReadByEndRecord() {
        const uint64_t tailSize = fileSize < TAIL_SIZE ? fileSize : TAIL_SIZE;
        if (tailSize < END_RECORD_SIZE) return NOT_FOUND;
        const uint64_t tailStart = fileSize - tailSize;
        auto* tail = static_cast<unsigned char*>(std::malloc(tailSize));
        if (tail == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        uint32_t result = ReadAt(state.file, tailStart, tail, tailSize);
        if (result != 0) {
            std::free(tail);
            return result;
        }
        result = NOT_FOUND;
        for (uint64_t i = tailSize - END_RECORD_SIZE + 1; i-- > 0;) {
            const unsigned char* record = tail + i;
            if (Get32(record) != END_SIGNATURE) continue;
            const uint64_t position = tailStart + i;
            if (i >= ZIP64_LOCATOR_SIZE && Get32(record - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE) {
                result = RESULT_NOT_ARCHIVE;
                break;
            }
            const uint16_t disk = Get16(record + 4);
            const uint16_t directoryDisk = Get16(record + 6);
            const uint16_t onDisk = Get16(record + 8);
            const uint16_t total = Get16(record + 10);
            const uint32_t size = Get32(record + 12);
            const uint32_t offset = Get32(record + 16);
            const uint16_t commentLength = Get16(record + 20);
            if (uint64_t{offset} + size != position) continue;
            if (disk != 0 || directoryDisk != 0 || onDisk != total) {
                result = RESULT_NOT_ARCHIVE;
                break;
            }
            // The file must end right after the record and its comment; a comment cut short
            // keeps what is there.
            const uint64_t commentEnd = position + END_RECORD_SIZE + commentLength;
            if (commentEnd < fileSize) {
                result = ERROR_HANDLE_EOF;
                break;
            }
            const uint64_t available = fileSize - position - END_RECORD_SIZE;
            const uint32_t kept =
                static_cast<uint32_t>(available < commentLength ? available : commentLength);
            state.comment = CopyBytes(record + END_RECORD_SIZE, kept);
            if (state.comment == nullptr) {
                result = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            state.commentLength = kept;
            state.diskNumber = disk;
            state.directoryDisk = directoryDisk;
            state.entriesOnDisk = onDisk;
            state.totalEntries = total;
            state.directorySize = size;
            state.directoryOffset = offset;
            state.writePosition = offset;
            result = ReadCentralDirectory(offset, size, total);
            break;
        }
        std::free(tail);
        return result;
    }

    // Walks the local headers from the start of the file to the central directory and reads the
    // directory and end record found there; NOT_ARCHIVE when they cannot be reached or read.
    uint32_t ReadByWalk() {
        uint64_t position = 0;
        uint32_t signature = 0;
        unsigned char header[LOCAL_HEADER_SIZE];
        while (ReadSignature(position, &signature) == 0 && signature == LOCAL_SIGNATURE) {
            if (position + LOCAL_HEADER_SIZE > fileSize) break;
            uint32_t result = ReadAt(state.file, position, header, LOCAL_HEADER_SIZE);
            if (result != 0) return result;
            // Sizes that follow the data in a descriptor leave nothing to walk by.
            if ((Get16(header + 6) & FLAG_DATA_DESCRIPTOR) != 0 || IsZip64Marker(Get32(header + 18))) break;
            position +=
                LOCAL_HEADER_SIZE + uint64_t{Get16(header + 26)} + Get16(header + 28) + Get32(header + 18);
        }
        // A local header that could not be walked past leaves the directory out of reach.
        if (ReadSignature(position, &signature) == 0 && signature == LOCAL_SIGNATURE)
            return RESULT_NOT_ARCHIVE;
        unsigned char pk[4];
        if (position + 4 > fileSize || ReadAt(state.file, position, pk, 4) != 0 || pk[0] != 'P' ||
            pk[1] != 'K') {
            return RESULT_NOT_ARCHIVE;
        }
        state.writePosition = position;
        Entry* first = nullptr;
        Entry* last = nullptr;
        uint32_t count = 0;
        uint32_t result = 0;
        unsigned char record[CENTRAL_HEADER_SIZE];
        while (ReadSignature(position, &signature) == 0 && signature == CENTRAL_SIGNATURE) {
            result = ReadAt(state.file, position, record, CENTRAL_HEADER_SIZE);
            if (result != 0) break;
            const uint32_t textLength =
                uint32_t{Get16(record + 28)} + Get16(record + 30) + Get16(record + 32);
            auto* texts = static_cast<unsigned char*>(std::malloc(textLength + 1));
            if (texts == nullptr) {
                result = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            result = ReadAt(state.file, position + CENTRAL_HEADER_SIZE, texts, textLength);
            Entry* e = nullptr;
            if (result == 0 && count == MAX_ENTRIES) result = RESULT_NOT_ARCHIVE;
            if (result == 0) result = EntryFromCentral(record, texts, &e);
            std::free(texts);
            if (result != 0) break;
            (last == nullptr ? first : last->next) = e;
            last = e;
            ++count;
            position += CENTRAL_HEADER_SIZE + textLength;
        }
        if (result == 0 && CheckLayout(first, count, state.writePosition) != 0) result = RESULT_NOT_ARCHIVE;
        if (result == 0 && ReadSignature(position, &signature) == 0 && signature == END_SIGNATURE) {
            result = ReadEndRecordAt(position, count, &position);
        }
        if (result == 0 && position != fileSize) result = ERROR_HANDLE_EOF;
        return Adopt(first, result);
    }

    // Reads an end record that the walk reached; one cut short gets the counts of the entries
    // read and no comment.  *end receives the position after the record and its comment.
    uint32_t ReadEndRecordAt(uint64_t position, uint32_t count, uint64_t* end) {
        unsigned char record[END_RECORD_SIZE] = {};
        const uint64_t available = fileSize - position;
        if (available < END_RECORD_SIZE) {
            state.entriesOnDisk = state.totalEntries = static_cast<uint16_t>(count);
            state.commentLength = 0;
            *end = fileSize;
            return 0;
        }
        uint32_t result = ReadAt(state.file, position, record, END_RECORD_SIZE);
        if (result != 0) return result;
        if (Get16(record + 4) != 0 || Get16(record + 6) != 0) return RESULT_NOT_ARCHIVE;
        state.entriesOnDisk = Get16(record + 8);
        state.totalEntries = Get16(record + 10);
        state.directorySize = Get32(record + 12);
        state.directoryOffset = Get32(record + 16);
        const uint64_t commentLength = Get16(record + 20);
        const uint64_t kept =
            available - END_RECORD_SIZE < commentLength ? available - END_RECORD_SIZE : commentLength;
        auto* comment = static_cast<unsigned char*>(std::malloc(kept + 1));
        if (comment == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        result = ReadAt(state.file, position + END_RECORD_SIZE, comment, kept);
        if (result != 0) {
            std::free(comment);
            return result;
        }
        comment[kept] = 0;
        state.comment = comment;
        state.commentLength = static_cast<uint32_t>(kept);
        *end = position + END_RECORD_SIZE + kept;
        return 0;
    }

    // The position of the next local, central or end signature at or after from; fileSize when
    // there is none.  Every byte offset is tested.
    uint32_t FindSignature(uint64_t from, uint64_t* found, uint32_t* signature) {
        unsigned char piece[RECOVERY_PIECE + 3];
        *found = fileSize;
        *signature = 0;
        for (uint64_t at = from; at + 4 <= fileSize; at += RECOVERY_PIECE) {
            const uint64_t length = fileSize - at < RECOVERY_PIECE + 3 ? fileSize - at : RECOVERY_PIECE + 3;
            uint32_t result = ReadAt(state.file, at, piece, length);
            if (result != 0) return result;
            for (uint64_t i = 0; i + 4 <= length; ++i) {
                const uint32_t s = Get32(piece + i);
                if (s == LOCAL_SIGNATURE || s == CENTRAL_SIGNATURE || s == END_SIGNATURE) {
                    *found = at + i;
                    *signature = s;
                    return 0;
                }
            }
        }
        return 0;
    }

    // The CRC-32 of the raw deflate data of the entry at offset, whose sizes were measured:
    // false when expanding it does not give the same sizes.
    bool ChecksumDeflated(uint64_t offset, const Entry& entry, uint32_t* crc) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
        unsigned char input[RECOVERY_PIECE];
        unsigned char output[4 * RECOVERY_PIECE];
        uLong check = crc32(0, Z_NULL, 0);
        uint64_t remaining = entry.compressedSize;
        int status = Z_OK;
        while (status == Z_OK) {
            if (stream.avail_in == 0) {
                if (remaining == 0) break;
                const uint64_t length = remaining < RECOVERY_PIECE ? remaining : RECOVERY_PIECE;
                if (ReadAt(state.file, offset, input, length) != 0) break;
                offset += length;
                remaining -= length;
                stream.next_in = input;
                stream.avail_in = static_cast<uInt>(length);
            }
            stream.next_out = output;
            stream.avail_out = sizeof output;
            status = inflate(&stream, Z_NO_FLUSH);
            check = crc32(check, output, static_cast<uInt>(sizeof output - stream.avail_out));
            if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_OK;
        }
        const bool same = status == Z_STREAM_END && stream.total_in == entry.compressedSize &&
                          stream.total_out == entry.uncompressedSize;
        *crc = static_cast<uint32_t>(check);
        inflateEnd(&stream);
        return same;
    }

    // Checksums that only test whether a recorded size holds may cover twice the file in all,
    // so that headers which all claim the rest of the file cost no more than that.
    bool MayChecksum(uint64_t count) {
        if (checksummed + count > 2 * fileSize) return false;
        checksummed += count;
        return true;
    }

    // Expanding deflated data to checksum it may produce EXPANSION_PER_BYTE times the file's
    // size in all (and at least EXPANSION_FLOOR bytes), so that recovery work stays linear in
    // the size of the archive.
    bool MayExpand(uint64_t count) {
        const uint64_t allowance = std::max<uint64_t>(EXPANSION_PER_BYTE * fileSize, EXPANSION_FLOOR);
        if (expanded + count > allowance) return false;
        expanded += count;
        return true;
    }

    // The CRC-32 of count bytes at offset.
    uint32_t Checksum(uint64_t offset, uint64_t count, uint32_t* crc) {
        unsigned char piece[RECOVERY_PIECE];
        uLong check = crc32(0, Z_NULL, 0);
        while (count > 0) {
            const uint64_t length = count < RECOVERY_PIECE ? count : RECOVERY_PIECE;
            uint32_t result = ReadAt(state.file, offset, piece, length);
            if (result != 0) return result;
            check = crc32(check, piece, static_cast<uInt>(length));
            offset += length;
            count -= length;
        }
        *crc = static_cast<uint32_t>(check);
        return 0;
    }

    // Rebuilds the entry list from the local headers of a damaged archive.  Entries whose data
    // cannot be delimited end the scan; the write position becomes the end of the last entry.
    uint32_t Recover() {
        uint64_t position = 0;
        uint32_t signature = 0;
        unsigned char header[LOCAL_HEADER_SIZE];
        while (state.entryCount < MAX_ENTRIES && ReadSignature(position, &signature) == 0 &&
               signature == LOCAL_SIGNATURE && position + LOCAL_HEADER_SIZE <= fileSize) {
            uint32_t result = ReadAt(state.file, position, header, LOCAL_HEADER_SIZE);
            if (result != 0) return result;
            Entry probe;
            probe.versionNeeded = Get16(header + 4);
            probe.versionMadeBy = probe.versionNeeded & 0xFFu;
            probe.flags = Get16(header + 6);
            probe.method = Get16(header + 8);
            probe.time = Get16(header + 10);
            probe.date = Get16(header + 12);
            probe.crc = Get32(header + 14);
            probe.compressedSize = Get32(header + 18);
            probe.uncompressedSize = Get32(header + 22);
            probe.nameLength = Get16(header + 26);
            probe.extraLength = Get16(header + 28);
            probe.localHeaderOffset = static_cast<uint32_t>(position);
            const uint64_t dataStart = position + LOCAL_HEADER_SIZE + probe.nameLength + probe.extraLength;
            if (dataStart > fileSize || position > MAX_SIZE || IsZip64Marker(probe.compressedSize) ||
                IsZip64Marker(probe.uncompressedSize)) {
                break;
            }
            uint64_t end = 0;
            result = Delimit(probe, dataStart, &end);
            if (result == NOT_FOUND) break;
            if (result != 0) return result;
            Entry* e = NewEntry();
            if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
            *e = probe;
            e->name = static_cast<unsigned char*>(std::malloc(probe.nameLength + 1u));
            e->extra = static_cast<unsigned char*>(std::malloc(probe.extraLength + 1u));
            e->comment = CopyBytes(nullptr, 0);
            if (e->name == nullptr || e->extra == nullptr || e->comment == nullptr) {
                FreeEntry(e);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            result = ReadAt(state.file, position + LOCAL_HEADER_SIZE, e->name, probe.nameLength);
            if (result == 0) {
                result = ReadAt(state.file, position + LOCAL_HEADER_SIZE + probe.nameLength, e->extra,
                                probe.extraLength);
            }
            if (result != 0) {
                FreeEntry(e);
                return result;
            }
            e->name[probe.nameLength] = 0;
            e->extra[probe.extraLength] = 0;
            e->dataEnd = end;
            state.AppendEntry(e);
            state.writePosition = end;
            // Skip whatever lies between this entry and the next local header.
            if (ReadSignature(end, &signature) == 0 && signature == LOCAL_SIGNATURE) {
                position = end;
                continue;
            }
            uint64_t next = 0;
            result = FindSignature(end, &next, &signature);
            if (result != 0) return result;
            if (signature != LOCAL_SIGNATURE) break;
            position = next;
        }
        state.entriesOnDisk = state.totalEntries = static_cast<uint16_t>(state.entryCount);
        return 0;
    }

    // Settles the sizes and CRC-32 of a recovered entry whose data begins at dataStart and sets
    // *end past its data (and data descriptor).  NOT_FOUND when the data cannot be delimited.
    uint32_t Delimit(Entry& entry, uint64_t dataStart, uint64_t* end) {
        const bool descriptor = (entry.flags & FLAG_DATA_DESCRIPTOR) != 0;
        const uint64_t recordedEnd = dataStart + entry.compressedSize;
        if (!descriptor && recordedEnd <= fileSize) {
            // The recorded size holds when a signature or the end of the file follows, or when
            // stored data of that size has the recorded CRC-32 (junk may follow it).
            unsigned char pk[2];
            uint32_t crc = 0;
            if (recordedEnd == fileSize ||
                (ReadAt(state.file, recordedEnd, pk, 2) == 0 && pk[0] == 'P' && pk[1] == 'K') ||
                (entry.method == METHOD_STORED && entry.compressedSize == entry.uncompressedSize &&
                 MayChecksum(entry.compressedSize) && Checksum(dataStart, entry.compressedSize, &crc) == 0 &&
                 crc == entry.crc)) {
                *end = recordedEnd;
                return 0;
            }
        }
        if (entry.method == METHOD_DEFLATED) return DelimitDeflated(entry, dataStart, descriptor, end);
        uint64_t next = 0;
        uint32_t signature = 0;
        uint32_t result = FindSignature(dataStart, &next, &signature);
        if (result != 0) return result;
        *end = next;
        uint64_t length = next - dataStart;
        if (descriptor) {
            // A descriptor (with or without its signature) ends the data: its sizes must
            // agree with the distance.
            unsigned char tail[16];
            if (length >= 16 && ReadAt(state.file, next - 16, tail, 16) == 0 &&
                Get32(tail) == DESCRIPTOR_SIGNATURE && Get32(tail + 8) == length - 16) {
                length -= 16;
                entry.crc = Get32(tail + 4);
            } else if (length >= 12 && ReadAt(state.file, next - 12, tail, 12) == 0 &&
                       Get32(tail + 4) == length - 12) {
                length -= 12;
                entry.crc = Get32(tail);
            } else if ((result = Checksum(dataStart, length, &entry.crc)) != 0) {
                return result;
            }
        }
        if (length > MAX_SIZE) return NOT_FOUND;
        entry.compressedSize = static_cast<uint32_t>(length);
        if (entry.method == METHOD_STORED) entry.uncompressedSize = entry.compressedSize;
        return 0;
    }

    // Deflated data is measured without expanding it (the measure stops once the size passes
    // the 4 GiB limit).  The CRC-32 comes from the header or a data descriptor when they repeat
    // the measured sizes, else from expanding the data once.
    uint32_t DelimitDeflated(Entry& entry, uint64_t dataStart, bool descriptor, uint64_t* end) {
        uint64_t consumed = 0;
        uint64_t produced = 0;
        uint32_t error = 0;
        const DeflateScan scan = ScanDeflate(state.file, dataStart, fileSize, MAX_SIZE, &consumed, &produced, &error);
        if (scan == DeflateScan::FAILED) return error;
        if (scan != DeflateScan::ENDED || consumed > MAX_SIZE) return NOT_FOUND;
        const bool headerAgrees =
            !descriptor && entry.compressedSize == consumed && entry.uncompressedSize == produced;
        entry.compressedSize = static_cast<uint32_t>(consumed);
        entry.uncompressedSize = static_cast<uint32_t>(produced);
        *end = dataStart + consumed;
        if (headerAgrees || (descriptor && ReadDescriptor(entry, end))) return 0;
        // Expanding costs up to about a thousand times the input; past the allowance the CRC-32
        // stays the local header's (a wrong one fails the entry's extraction).
        if (!MayExpand(produced)) return 0;
        uint32_t crc = 0;
        if (!ChecksumDeflated(dataStart, entry, &crc)) return NOT_FOUND;
        entry.crc = crc;
        return 0;
    }

    // Takes the CRC-32 from a data descriptor at *end (with or without its signature) that
    // repeats the entry's sizes, and moves *end past it.
    bool ReadDescriptor(Entry& entry, uint64_t* end) {
        unsigned char bytes[16];
        const uint64_t available = fileSize - *end;
        if (available < 12 || ReadAt(state.file, *end, bytes, available < 16 ? 12 : 16) != 0) return false;
        if (available >= 16 && Get32(bytes) == DESCRIPTOR_SIGNATURE && Get32(bytes + 8) == entry.compressedSize &&
            Get32(bytes + 12) == entry.uncompressedSize) {
            entry.crc = Get32(bytes + 4);
            *end += 16;
            return true;
        }
        if (Get32(bytes + 4) == entry.compressedSize && Get32(bytes + 8) == entry.uncompressedSize) {
            entry.crc = Get32(bytes);
            *end += 12;
            return true;
        }
        return false;
    }
};

} // namespace

uint32_t ArchiveState::ReadDirectory(bool recover) {
    DirectoryReader reader{*this};
    uint32_t result = FileGetSize(file, &reader.fileSize);
    if (result != 0) return result;
    result = reader.ReadByEndRecord();
    if (result == DAMAGED) {
        reader.ClearEndRecord();
        result = NOT_FOUND;
    }
    if (result != NOT_FOUND) return result;
    result = reader.ReadByWalk();
    uint32_t signature = 0;
    if (result == RESULT_NOT_ARCHIVE && recover && reader.ReadSignature(0, &signature) == 0 &&
        signature == LOCAL_SIGNATURE) {
        reader.ClearEndRecord();
        result = reader.Recover();
    }
    return result;
}
