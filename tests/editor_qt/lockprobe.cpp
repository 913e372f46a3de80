// A second process for the editor's tests: opens a database in a shared transaction and tries
// to lock-read one object without waiting.  Usage: editor_lock_probe <control file> <table ID>
// <object ID>.  Exit code: 0 read and locked, 27 locked by someone else, 3 any other failure.
#include "quarnix.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 3;
    std::u16string path;
    for (const char* p = argv[1]; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
    CQuarnix engine;
    if (engine.OpenDatabase(path.c_str()) != 0 || engine.BeginTransaction(CQuarnix::SHARED, 10000) != 0) return 3;
    const auto table = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (engine.OpenTable(table) != 0) return 3;
    CQuarnix::Object object{};
    const unsigned long long r = engine.ReadObject(table, std::strtoll(argv[3], nullptr, 10), CQuarnix::NO_WAIT, &object);
    engine.AbortTransaction(true);
    if (r == 0) return 0;
    return r == 0x100000000ull + 27 ? 27 : 3;
}
