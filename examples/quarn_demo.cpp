// Demonstration program run by the README's run command: creates a database in a fresh folder
// with a table of notes that has a B+Tree on the note number and a word index on the text, adds
// notes and commits them; a second process (this program started again) reads them in number
// order, searches them by word and commits a note of its own, which the first process then
// reads; finally the tables and parameters are listed and the database closed.
#include "quarnix.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Utf8(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        uint32_t c = *text;
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Prints the outcome of a call; true when it succeeded.
bool Report(CQuarnix& engine, const char* what, unsigned long long result) {
    if (result == 0) {
        std::printf("%-34s ok\n", what);
        return true;
    }
    const char16_t* text = nullptr;
    engine.GetErrorMessage(&text);
    std::printf("%-34s failed (0x%llx): %s\n", what, result, Utf8(text).c_str());
    return false;
}

void ListTables(CQuarnix& engine) {
    unsigned size = 0;
    if (!Report(engine, "GetDatabaseMembers (size)", engine.GetDatabaseMembers(nullptr, &size))) return;
    std::vector<unsigned char> buffer(size + sizeof(CQuarnix::DatabaseMember));
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    unsigned count = size;
    if (!Report(engine, "GetDatabaseMembers", engine.GetDatabaseMembers(members, &count))) return;
    std::printf("  %u table(s)\n", count);
    for (unsigned i = 0; i < count; ++i)
        std::printf("  table %u, lock order %u: %s\n", members[i].tableId, members[i].tableLockOrder,
                    Utf8(members[i].tableName).c_str());
}

void ListParameters(CQuarnix& engine) {
    static const struct {
        CQuarnix::Parameter parameter;
        const char* name;
    } parameters[] = {
        {CQuarnix::CYCLICAL_LOGGING, "CYCLICAL_LOGGING"},
        {CQuarnix::CYCLICAL_LOG_SIZE, "CYCLICAL_LOG_SIZE"},
        {CQuarnix::CYCLICAL_LOG_HOURS, "CYCLICAL_LOG_HOURS"},
        {CQuarnix::CYCLICAL_CURR_MIN, "CYCLICAL_CURR_MIN"},
        {CQuarnix::CYCLICAL_CURR_MAX, "CYCLICAL_CURR_MAX"},
    };
    for (const auto& p : parameters) {
        long long value = 0;
        const unsigned long long result = engine.GetDatabaseParameter(p.parameter, &value, 0);
        if (result == 0)
            std::printf("  %-20s %lld\n", p.name, value);
        else
            Report(engine, p.name, result);
    }
}


constexpr unsigned BY_NUMBER = 1, BY_WORD = 2; // the table's indexes

// The table "notes" {UINT32 number, ASTR text}: a unique B+Tree on the number and an ASCII word
// index on the words of the text.
bool CreateNotes(CQuarnix& engine, unsigned* tableId) {
    CQuarnix::SchemaField fields[2] = {};
    fields[0].type = CQuarnix::UINT32;
    fields[0].name = u"number";
    fields[1].type = CQuarnix::ASTR;
    fields[1].name = u"text";
    CQuarnix::SchemaSegment number{}, words{};
    number.field = 0;
    words.field = 1;
    words.mode = CQuarnix::TOKEN_FIELD;
    CQuarnix::SchemaIndex indexes[2] = {};
    indexes[0].type = CQuarnix::B_TREE;
    indexes[0].segmentTotal = 1;
    indexes[0].segments = &number;
    indexes[1].type = CQuarnix::A_LIST;
    indexes[1].segmentTotal = 1;
    indexes[1].segments = &words;
    CQuarnix::Schema schema{};
    schema.tableName = u"notes";
    schema.fieldTotal = 2;
    schema.fields = fields;
    schema.indexTotal = 2;
    schema.indexes = indexes;
    return Report(engine, "BeginTransaction (exclusive)", engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000)) &&
           Report(engine, "CreateTable notes", engine.CreateTable(&schema, tableId)) &&
           Report(engine, "EndTransaction", engine.EndTransaction());
}

// The number and text of the table's current object as read into o.
void PrintNote(CQuarnix& engine, unsigned tableId, CQuarnix::Object& o) {
    uint32_t number = 0;
    std::memcpy(&number, o.data, 4);
    void* text = nullptr;
    engine.GetVariableField(tableId, 0, &text, &o);
    std::printf("    #%u  %s\n", number, text ? static_cast<const char*>(text) : "");
}

// Adds a note; `process` ("[second] " or nothing) begins the line that reports it.
bool AddNote(CQuarnix& engine, unsigned tableId, uint32_t number, const char* text, const char* process = "") {
    CQuarnix::Object o{};
    if (engine.NewObject(tableId, &o, 0)) return false;
    std::memcpy(o.data, &number, 4);
    return engine.PutVariableValues(tableId, text, static_cast<unsigned>(std::strlen(text) + 1), 0, 1, &o) == 0 &&
           Report(engine, (std::string(process) + "AddObject").c_str(), engine.AddObject(tableId, &o, 0));
}

// Every note in number order, read without locks.
void PrintAll(CQuarnix& engine, unsigned tableId) {
    CQuarnix::Object o{};
    auto mode = static_cast<CQuarnix::Mode>(CQuarnix::FIRST | CQuarnix::NO_LOCK);
    while (engine.ReadObject(tableId, mode, &o, BY_NUMBER, nullptr, nullptr) == 0) {
        PrintNote(engine, tableId, o);
        mode = static_cast<CQuarnix::Mode>(CQuarnix::NEXT | CQuarnix::NO_LOCK);
    }
}

// The second process: reads the notes, searches them by word and commits a note of its own.
int SecondProcess(const std::u16string& path) {
    CQuarnix engine;
    unsigned tableId = 1;
    if (!Report(engine, "[second] OpenDatabase", engine.OpenDatabase(path.c_str())) ||
        !Report(engine, "[second] BeginTransaction (shared)", engine.BeginTransaction(CQuarnix::SHARED, 10000)) ||
        !Report(engine, "[second] OpenTable notes", engine.OpenTable(tableId)))
        return 1;
    std::printf("[second] the notes the first process committed, by number:\n");
    PrintAll(engine, tableId);
    long long count = 0;
    if (Report(engine, "[second] SearchIndex \"engine\"",
               engine.SearchIndex(tableId, BY_WORD, nullptr, "engine", static_cast<CQuarnix::Mode>(0), &count))) {
        std::printf("[second] %lld note(s) hold the word \"engine\":\n", count);
        CQuarnix::Object o{};
        auto mode = static_cast<CQuarnix::Mode>(CQuarnix::FIRST | CQuarnix::NO_LOCK);
        while (engine.ReadObject(tableId, mode, &o, BY_WORD, nullptr, nullptr) == 0) {
            PrintNote(engine, tableId, o);
            mode = static_cast<CQuarnix::Mode>(CQuarnix::NEXT | CQuarnix::NO_LOCK);
        }
    }
    const bool ok = AddNote(engine, tableId, 6, "a note committed by the second process", "[second] ") &&
                    Report(engine, "[second] CommitTransaction", engine.CommitTransaction(true)) &&
                    Report(engine, "[second] EndTransaction", engine.EndTransaction());
    return Report(engine, "[second] CloseDatabase", engine.CloseDatabase()) && ok ? 0 : 1;
}

// Starts this program again as the second process and waits for it.
bool RunSecondProcess(const std::u16string& path) {
    std::string narrow;
    for (char16_t c : path) narrow += static_cast<char>(c); // the temporary path is ASCII
    char self[] = "/proc/self/exe";
    char role[] = "--second";
    char* argv[] = {self, role, narrow.data(), nullptr};
    std::fflush(stdout);
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Demonstrate(CQuarnix& engine, const std::u16string& path) {
    unsigned tableId = 0;
    if (!CreateNotes(engine, &tableId)) return false;
    std::printf("\n[first] adds four notes in one shared transaction and commits them\n");
    if (!Report(engine, "BeginTransaction (shared)", engine.BeginTransaction(CQuarnix::SHARED, 10000)) ||
        !Report(engine, "OpenTable notes", engine.OpenTable(tableId)))
        return false;
    static const char* const texts[] = {"the engine keeps objects in tables", "every index follows each commit",
                                        "a second process sees committed notes", "words of a text are found by the engine"};
    for (uint32_t i = 0; i < 4; ++i)
        if (!AddNote(engine, tableId, i + 1, texts[i])) return false;
    if (!Report(engine, "CommitTransaction", engine.CommitTransaction(true)) ||
        !Report(engine, "EndTransaction", engine.EndTransaction()))
        return false;

    std::printf("\n[first] starts a second process\n");
    const bool second = RunSecondProcess(path);
    std::printf("\n[first] after the second process%s:\n", second ? "" : " (which failed)");
    if (!Report(engine, "BeginTransaction (shared)", engine.BeginTransaction(CQuarnix::SHARED, 10000)) ||
        !Report(engine, "OpenTable notes", engine.OpenTable(tableId)))
        return false;
    PrintAll(engine, tableId);
    std::printf("\nTables:\n");
    ListTables(engine);
    std::printf("\nParameters:\n");
    ListParameters(engine);
    std::printf("\n");
    return Report(engine, "EndTransaction", engine.EndTransaction()) && second;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--second") == 0) {
        std::u16string path;
        for (const char* c = argv[2]; *c; ++c) path += static_cast<char16_t>(static_cast<unsigned char>(*c));
        return SecondProcess(path);
    }
    std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "quarn_demo_%016llx", static_cast<unsigned long long>(random()));
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / suffix;
    // The control file lies in a folder that does not exist yet: the engine creates it.
    const std::u16string path = (folder / "data" / "demo").u16string();

    std::printf("Quarnstore++ demo, engine version %llu.%llu\n", CQuarnix::Version() >> 48,
                (CQuarnix::Version() >> 32) & 0xFFFF);
    std::printf("Database: %s.qsc\n\n", Utf8(path.c_str()).c_str());

    int status = 1;
    {
        CQuarnix engine;
        if (Report(engine, "CreateDatabase", engine.CreateDatabase(path.c_str()))) {
            const bool shown = Demonstrate(engine, path);
            status = Report(engine, "CloseDatabase", engine.CloseDatabase()) && shown ? 0 : 1;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
