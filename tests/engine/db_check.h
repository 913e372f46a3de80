// A checker of a whole database's files for the commit, replay and crash tests.  It reads the
// files only and answers for any bytes, however damaged: each routine returns the findings as
// text, empty when the files are sound.
//
// Table file: magic, version, no pending journal (bytes 80-175 zero), the file reaches the end
// of the records area; every entry up to the issued IDs is live (a record inside the records
// area that holds the object with its own ID and a nonzero signature; variable records with
// equal size tags and a data length that fits the block) or deleted; the deleted IDs form one
// ascending list from field 40 without cycles whose length is field 48; entries beyond the
// issued IDs up to the end of the object-ID table are zero; fixed-size records lie dense with
// one record per live object; variable records and the free chain (ascending, marked, tagged)
// tile the records area exactly.
//
// Log file: magic and version 1.0, no pending journal (bytes 32-111 zero), the file reaches the
// end of data (records of an update never armed may lie past it); the transaction index (tags, counts, ascending keys within the separators, one
// depth, no page reached twice, depth at most 32) leads to blocks with the magic "QRNL", the
// key's transaction number and a length of at least the form's minimum; index pages, blocks
// and the free chain (ascending, marked) tile [112, end of data) exactly.
//
// Database (with the record open in a transaction): each listed table's file as above, every
// B+Tree index equal to the keys of the stored objects (an index file whose creation was cut off,
// empty or marked unfinished, is left to the next open, which builds it again), a memory file whose record tree is
// sound and empty, the log files sound, and no file in the folder besides the control file,
// the tables' files and the log files (no temporary file left behind).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CQuarnix;

namespace db_check {

using Bytes = std::vector<uint8_t>;

struct TableContents {
    std::map<uint64_t, Bytes> objects;     // object ID -> the stored object buffer
    std::map<uint64_t, uint32_t> stamps;   // object ID -> nonzero stamp word
    std::vector<uint64_t> deleted;         // the deleted-ID list in its order
    uint64_t issued = 0;
    // Per index: the (key, object ID) entries of a B+Tree as its pages hold them (empty for
    // the other kinds, whose pages are not walked).
    std::vector<std::set<std::pair<std::vector<uint32_t>, uint64_t>>> indexEntries;
};

// wideIds: the table uses 64-bit object IDs.
std::string CheckTableImage(const Bytes& file, bool wideIds, TableContents* out);

struct LogBlock {
    uint32_t transaction;
    uint64_t offset, length;
    uint32_t entries; // the head's entry count (0: reserved, not written)
};
// numbered: a numbered log file of cyclical logging (else the single log).
std::string CheckLogImage(const Bytes& file, bool numbered, std::vector<LogBlock>* blocks);

// Checks the database whose control file is folder + "/" + base + ".qsc", open in q (the caller
// holds a transaction); tables: their IDs.  contents (may be null) receives each table's
// objects.  Stamps are allowed only when allowStamps is set.
std::string CheckDatabase(CQuarnix& q, const std::string& folder, const std::string& base,
                          const std::vector<uint32_t>& tables, std::map<uint32_t, TableContents>* contents,
                          bool allowStamps = false);

// Checks two databases (each as CheckDatabase does, the caller holding a transaction in each)
// and compares them table by table: the same objects, deleted-ID list and issued IDs, and index
// by index the same B+Tree entries; with logs also the numbered log files, file by file, the
// same blocks at the same offsets with the same bytes.  Findings as text, empty when equal.
std::string CompareDatabases(CQuarnix& a, const std::string& folderA, CQuarnix& b, const std::string& folderB,
                             const std::string& base, const std::vector<uint32_t>& tables, bool logs);

} // namespace db_check
