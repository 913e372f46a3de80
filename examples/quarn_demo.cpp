// Demonstration program run by the README's run command: creates a database in a fresh
// folder, opens it from a second engine object, lists its tables and parameters inside a shared
// transaction and closes it.
#include "quarnix.h"

#include <chrono>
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

} // namespace

int main() {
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
        CQuarnix creator;
        CQuarnix reader;
        if (Report(creator, "CreateDatabase", creator.CreateDatabase(path.c_str())) &&
            Report(reader, "OpenDatabase (second object)", reader.OpenDatabase(path.c_str()))) {
            if (Report(reader, "BeginTransaction (shared)", reader.BeginTransaction(CQuarnix::SHARED, 10000))) {
                std::printf("\nTables:\n");
                ListTables(reader);
                std::printf("\nParameters:\n");
                ListParameters(reader);
                std::printf("\n");
                Report(reader, "EndTransaction", reader.EndTransaction());
            }
            status = Report(reader, "CloseDatabase (second object)", reader.CloseDatabase()) &&
                             Report(creator, "CloseDatabase", creator.CloseDatabase())
                         ? 0
                         : 1;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
