// Finishing a pending table-list change: every kind with a complete journal, a torn one and
// one whose file ends before the staged data; the re-run after a crash; refused journals.
#include "engine/ctl_test_util.h"
#include "log/listjournal.h"

#include <functional>
#include <optional>

namespace {

using namespace ctl_test;

// What a finished change leaves behind.
struct Outcome {
    std::optional<List> list; // the list at 76 with its counts (unset: not checked)
    uint32_t size;            // the file's size, which is also the member-slot offset
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, std::string>> contents; // file and its text
    uint64_t openResult = 0;                                   // of the opening that finishes the change
};

// A crafted control file with a pending change, the files around it and both outcomes.
struct Scenario {
    Bytes file;
    uint32_t stagedEnd = 0;
    size_t stagedAt = 0;
    std::vector<std::pair<std::string, std::string>> files; // created before the change is finished
    Outcome forward;                                        // the journal is complete
    Outcome rollback;                                       // the staged data is torn or missing
};

enum class Variant { Complete, Torn, Short };

const Bytes SCHEMA(24, 0x5A); // stands for a serialised schema after the staged list

// A control file holding `current` whose journal stages `staged`.
struct Journal {
    uint16_t kind;
    uint32_t tableId;
    uint32_t newCount; // the table's new ID for a schema replacement
    uint32_t newRecordUnits;
    uint32_t newSlots;
    uint32_t oldEnd;
    uint32_t stagedStart;
    uint16_t version = 0;
};

Scenario Journaled(const List& current, const Journal& journal, const Bytes& staged) {
    Scenario s;
    s.file = ControlFile(current);
    Put32(s.file, 36, 3);
    Put32(s.file, 40, journal.oldEnd);
    Put32(s.file, 48, journal.stagedStart);
    Put16(s.file, 56, journal.kind);
    Put16(s.file, 58, journal.version);
    Put32(s.file, 60, journal.tableId);
    Put32(s.file, 64, journal.newCount);
    Put32(s.file, 68, journal.newRecordUnits);
    Put32(s.file, 72, journal.newSlots);
    s.stagedAt = std::max(journal.oldEnd, journal.stagedStart);
    s.stagedEnd = static_cast<uint32_t>(s.stagedAt + staged.size());
    Put32(s.file, 44, s.stagedEnd);
    Put32(s.file, 52, Checksum(s.file, staged));
    s.file.resize(s.stagedAt, 0);
    s.file.insert(s.file.end(), staged.begin(), staged.end());
    return s;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t End(const List& list) {
    return static_cast<uint32_t>(76 + list.area.size());
}

// The tables before every change: Alpha in the database folder, Beta with an index folder.
struct Tables {
    explicit Tables(const Folder& folder) : idx(folder.path() + "/idx/") {
        std::filesystem::create_directories(idx);
        old = MakeList({{1, 1, "Alpha", ""}, {2, 2, "Beta", idx}});
    }
    std::string idx;
    List old;
    TableSpec gamma{3, 3, "Gamma", ""};
};

Scenario Create(const Folder& f, uint16_t kind) {
    Tables t(f);
    const List grown = MakeList({{1, 1, "Alpha", ""}, {2, 2, "Beta", t.idx}, t.gamma});
    const Bytes staged = kind == CHANGE_ATTACH ? grown.area : Concat(grown.area, SCHEMA);
    Scenario s =
        Journaled(t.old, {kind, 3, 3, grown.recordUnits, End(grown), End(t.old), End(grown)}, staged);
    s.files = {{"Gamma.qst", "table"}, {"Gamma.qsi", "index"}};
    s.rollback = {t.old, End(t.old), {"Gamma.qst", "Gamma.qsi"}, {}, {}};
    if (kind == CHANGE_CREATE_STARTED)
        s.forward = {t.old, End(t.old), {}, {"Gamma.qst", "Gamma.qsi"}, {}};
    else
        s.forward = {grown, End(grown), {"Gamma.qst", "Gamma.qsi"}, {}, {}};
    return s;
}

// '#' removes Alpha, whose record comes first; '$' removes Beta and its files in its index
// folder.
Scenario Remove(const Folder& f, uint16_t kind) {
    Tables t(f);
    const bool files = kind == CHANGE_REMOVE_FILES;
    const List shrunk = files ? MakeList({{1, 1, "Alpha", ""}}) : MakeList({{2, 2, "Beta", t.idx}});
    Scenario s =
        Journaled(t.old, {kind, files ? 2u : 1u, 1, shrunk.recordUnits, End(shrunk), End(t.old), End(shrunk)},
                  t.old.area);
    const std::vector<std::string> tableFiles =
        files ? std::vector<std::string>{"Beta.qst", "idx/Beta.qsi", "idx/Beta.qsm"}
              : std::vector<std::string>{"Alpha.qst", "Alpha.qsi", "Alpha.qsm"};
    for (const std::string& name : tableFiles) s.files.emplace_back(name, "data");
    s.rollback = {t.old, End(t.old), tableFiles, {}, {}};
    s.forward = {shrunk,
                 End(shrunk),
                 files ? std::vector<std::string>{} : tableFiles,
                 files ? tableFiles : std::vector<std::string>{},
                 {}};
    return s;
}

// '&' discards the temporary files of Beta (version 3), in the database folder and in the
// index folder.
Scenario SchemaBuilding(const Folder& f) {
    Tables t(f);
    Scenario s = Journaled(
        t.old, {CHANGE_SCHEMA_BUILDING, 2, 2, t.old.recordUnits, End(t.old), End(t.old), End(t.old), 3},
        Concat(t.old.area, SCHEMA));
    const std::vector<std::string> temporary = {"Beta0003.qst", "Beta0003.qsi", "idx/Beta0003.qsi"};
    for (const std::string& name : temporary) s.files.emplace_back(name, "temporary");
    s.files.emplace_back("Beta.qst", "old");
    s.forward = {t.old, End(t.old), {"Beta.qst"}, temporary, {}};
    s.rollback = {
        t.old, End(t.old), {"Beta0003.qst", "Beta0003.qsi", "idx/Beta0003.qsi", "Beta.qst"}, {}, {}};
    return s;
}

// Kind 39 replaces Beta (ID 2) by Bravo (ID 5) from the temporary files of version 3.
Scenario SchemaSwitch(const Folder& f) {
    Tables t(f);
    const List renamed = MakeList({{1, 1, "Alpha", ""}, {5, 2, "Bravo", t.idx}});
    Scenario s = Journaled(
        t.old, {CHANGE_SCHEMA_SWITCH, 2, 5, renamed.recordUnits, End(renamed), End(t.old), End(renamed), 3},
        Concat(renamed.area, SCHEMA));
    s.files = {{"Beta.qst", "old table"},
               {"idx/Beta.qsi", "old index"},
               {"idx/Beta.qsm", "old memory"},
               {"Beta0003.qst", "new table"},
               {"Beta0003.qsi", "new index"}};
    s.forward = {renamed,
                 End(renamed),
                 {},
                 {"Beta.qst", "idx/Beta.qsi", "idx/Beta.qsm", "Beta0003.qst", "Beta0003.qsi"},
                 {{"Bravo.qst", "new table"}, {"idx/Bravo.qsi", "new index"}}};
    s.rollback = {
        t.old, End(t.old), {"Beta.qst", "idx/Beta.qsi", "Beta0003.qst", "Beta0003.qsi"}, {"Bravo.qst"}, {}};
    return s;
}

// '+': a version 1.1 upgrade cut off after writing the new header: the old list is staged
// behind its new place, the header still gives the old member-slot offset.
Scenario Upgrade(const Folder& f) {
    Tables t(f);
    const uint32_t n = static_cast<uint32_t>(t.old.area.size());
    Scenario s = Journaled(t.old, {CHANGE_UPGRADE, 0, 0, 0, n + 76, n + 64, n + 76}, t.old.area);
    Put32(s.file, 16, n + 64);
    Put32(s.file, 36, 0);
    // What stood at 76 before: the tail of the old list as version 1.1 placed it.
    std::copy(t.old.area.begin() + 12, t.old.area.end(), s.file.begin() + 76);
    Put32(s.file, 52, Checksum(s.file, t.old.area));
    s.forward = {t.old, n + 76, {}, {}, {}};
    // Rolled back, the header's list runs past the old member-slot offset: the recovery that
    // follows finds the file corrupt.
    s.rollback = {std::nullopt, n + 64, {}, {}, {}, EngineResult(ENGINE_CORRUPT_CONTROL)};
    return s;
}

struct Case {
    const char* name;
    std::function<Scenario(const Folder&)> build;
};

Bytes Prepare(const Folder& f, const Scenario& s, Variant variant) {
    for (const auto& [name, text] : s.files) WriteAll(f.File(name), Bytes(text.begin(), text.end()));
    Bytes file = s.file;
    if (variant == Variant::Torn) file.back() ^= 0x40;
    if (variant == Variant::Short) file.resize(s.stagedEnd - 1);
    return file;
}

std::string FileText(const std::string& path) {
    const Bytes bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

void ExpectOutcome(const Folder& f, const Bytes& before, const Outcome& outcome) {
    const Bytes after = ReadAll(f.File("db.qsc"));
    ASSERT_GE(after.size(), 76u);
    EXPECT_EQ(after.size(), outcome.size);
    EXPECT_EQ(Get32(after, 16), outcome.size);
    EXPECT_EQ(Bytes(after.begin() + 40, after.begin() + 76), Bytes(36, 0)) << "journal cleared";
    EXPECT_EQ(Get32(after, 36), Get32(before, 36)) << "the exclusive commit word is left";
    EXPECT_EQ(Get16(after, 6), 2);
    if (outcome.list) {
        EXPECT_EQ(Get32(after, 8), outcome.list->count);
        EXPECT_EQ(Get32(after, 12), outcome.list->recordUnits);
        ASSERT_GE(after.size(), 76 + outcome.list->area.size());
        EXPECT_EQ(Bytes(after.begin() + 76, after.begin() + 76 + outcome.list->area.size()),
                  outcome.list->area);
    }
    for (const std::string& name : outcome.present) EXPECT_TRUE(Exists(f.File(name))) << name;
    for (const std::string& name : outcome.absent) EXPECT_FALSE(Exists(f.File(name))) << name;
    for (const auto& [name, text] : outcome.contents) EXPECT_EQ(FileText(f.File(name)), text) << name;
}

const Case CASES[] = {
    {"create_started", [](const Folder& f) { return Create(f, CHANGE_CREATE_STARTED); }},
    {"create", [](const Folder& f) { return Create(f, CHANGE_CREATE); }},
    {"remove", [](const Folder& f) { return Remove(f, CHANGE_REMOVE); }},
    {"remove_files", [](const Folder& f) { return Remove(f, CHANGE_REMOVE_FILES); }},
    {"attach", [](const Folder& f) { return Create(f, CHANGE_ATTACH); }},
    {"schema_building", SchemaBuilding},
    {"schema_switch", SchemaSwitch},
    {"upgrade", Upgrade},
};

// The first opener finishes the change while it recovers; a second opening finds nothing
// pending and changes nothing.
TEST(ControlJournal, EveryKindFinishesCompleteAndRollsBackTornOrShortJournals) {
    for (const Case& c : CASES) {
        for (Variant variant : {Variant::Complete, Variant::Torn, Variant::Short}) {
            SCOPED_TRACE(std::string(c.name) + " variant " + std::to_string(static_cast<int>(variant)));
            Folder f((std::string("journal_") + c.name).c_str());
            const std::u16string db = f.Database();
            const Scenario s = c.build(f);
            const Bytes file = Prepare(f, s, variant);
            WriteAll(f.File("db.qsc"), file);
            const Outcome& expected = variant == Variant::Complete ? s.forward : s.rollback;
            {
                CQuarnix q;
                ASSERT_EQ(q.OpenDatabase(db.c_str()), expected.openResult) << U8(LastError(q));
            }
            ExpectOutcome(f, file, expected);
            if (expected.openResult) continue;
            const Bytes finished = ReadAll(f.File("db.qsc"));
            {
                CQuarnix q;
                ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
            }
            EXPECT_EQ(ReadAll(f.File("db.qsc")), finished);
        }
    }
}

// A run of kind 39 cut off after the new list was written at 76 (the file steps done, the
// journal and the old counts still in place): the re-run finds the old table ID gone from the
// list and the list equal to the staged one, and only closes the change.
TEST(ControlJournal, SchemaSwitchCutOffAfterWritingTheListIsClosedOnTheNextRun) {
    Folder f("switch_rerun");
    const std::u16string db = f.Database();
    const Scenario s = SchemaSwitch(f);
    Prepare(f, s, Variant::Complete);
    Bytes file = s.file;
    std::copy(s.forward.list->area.begin(), s.forward.list->area.end(), file.begin() + 76);
    WriteAll(f.File("db.qsc"), file);
    std::filesystem::rename(f.File("Beta0003.qst"), f.File("Bravo.qst"));
    std::filesystem::rename(f.File("Beta0003.qsi"), f.File("idx/Bravo.qsi"));
    std::filesystem::remove(f.File("Beta.qst"));
    std::filesystem::remove(f.File("idx/Beta.qsi"));
    std::filesystem::remove(f.File("idx/Beta.qsm"));
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    ExpectOutcome(f, file, s.forward);
}

// The same with a real crash: a child dies right after its first write, the new list at 76.
TEST(ControlJournal, SchemaSwitchRerunAfterACrash) {
    Folder f("switch_crash");
    const std::u16string db = f.Database();
    const Scenario s = SchemaSwitch(f);
    WriteAll(f.File("db.qsc"), Prepare(f, s, Variant::Complete));
    core_test::Child child([&](int) {
        platform_test::SetFaultAfter(1);
        CQuarnix q;
        q.OpenDatabase(db.c_str());
        return 1; // not reached: the first write ends the process
    });
    ASSERT_EQ(child.Join(), 86);
    const Bytes crashed = ReadAll(f.File("db.qsc"));
    ASSERT_EQ(Bytes(crashed.begin() + 76, crashed.begin() + 76 + s.forward.list->area.size()),
              s.forward.list->area);
    EXPECT_EQ(Get16(crashed, 56), CHANGE_SCHEMA_SWITCH) << "the journal is still pending";
    EXPECT_EQ(Get32(crashed, 60), 2u);
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    ExpectOutcome(f, s.file, s.forward);
}

// A scenario with one journal word changed and its checksum recomputed.
Scenario Restamped(Scenario s, size_t at, uint32_t value) {
    if (at == 56)
        Put16(s.file, at, static_cast<uint16_t>(value));
    else
        Put32(s.file, at, value);
    Put32(s.file, 52, Checksum(s.file, Bytes(s.file.begin() + s.stagedAt, s.file.end())));
    return s;
}

// Journals that are refused: the file and the files around it stay as they are, and the
// change stays pending.
TEST(ControlJournal, RefusedJournalsLeaveEverythingInPlace) {
    struct Refusal {
        const char* name;
        std::function<Scenario(const Folder&)> build;
        uint64_t result;
    };
    const Refusal refusals[] = {
        {"unknown_kind", [](const Folder& f) { return Restamped(Create(f, CHANGE_CREATE), 56, 50); },
         EngineResult(ENGINE_WRONG_CONTEXT)},
        {"table_not_staged", [](const Folder& f) { return Restamped(Create(f, CHANGE_CREATE), 60, 9); },
         EngineResult(ENGINE_NO_TABLE)},
        // A cut past the end of the file would grow it (to gigabytes here).
        {"old_end_past_the_file", [](const Folder& f) { return Restamped(Create(f, CHANGE_CREATE), 40, 1u << 31); },
         EngineResult(ENGINE_CORRUPT_CONTROL)},
        {"removal_without_staged_data",
         [](const Folder& f) {
             Tables t(f);
             return Journaled(t.old, {CHANGE_REMOVE, 1, 1, 0, 76, End(t.old), End(t.old)}, Bytes());
         },
         EngineResult(ENGINE_UNCLASSIFIED)},
        // The staged data starts inside the area the new list would take.
        {"staged_data_inside_new_list",
         [](const Folder& f) {
             Tables t(f);
             const List grown = MakeList({{1, 1, "Alpha", ""}, {2, 2, "Beta", t.idx}, t.gamma});
             return Journaled(t.old, {CHANGE_CREATE, 3, 3, grown.recordUnits, End(grown), End(t.old), 80},
                              grown.area);
         },
         EngineResult(ENGINE_CORRUPT_CONTROL)},
        // Names that would lead the deletion of a table's files elsewhere.
        {"name_with_parent_folder",
         [](const Folder& f) {
             Tables t(f);
             const List evil = MakeList({{1, 1, "Alpha", ""}, {2, 2, "Beta", t.idx}, {3, 3, "../Gamma", ""}});
             return Journaled(
                 t.old, {CHANGE_CREATE_STARTED, 3, 3, evil.recordUnits, End(evil), End(t.old), End(evil)},
                 evil.area);
         },
         EngineResult(ENGINE_CORRUPT_CONTROL)},
        {"relative_index_folder",
         [](const Folder& f) {
             Tables t(f);
             const List evil = MakeList({{1, 1, "Alpha", "idx/"}, {2, 2, "Beta", t.idx}});
             const List shrunk = MakeList({{2, 2, "Beta", t.idx}});
             return Journaled(
                 evil, {CHANGE_REMOVE_FILES, 1, 1, shrunk.recordUnits, End(shrunk), End(evil), End(shrunk)},
                 evil.area);
         },
         EngineResult(ENGINE_CORRUPT_CONTROL)},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Folder f((std::string("refused_") + r.name).c_str());
        const std::u16string db = f.Database();
        const Scenario s = r.build(f);
        WriteAll(f.File("db.qsc"), Prepare(f, s, Variant::Complete));
        CQuarnix q;
        EXPECT_EQ(q.OpenDatabase(db.c_str()), r.result) << U8(LastError(q));
        EXPECT_EQ(ReadAll(f.File("db.qsc")), s.file);
        for (const auto& [name, text] : s.files) EXPECT_TRUE(Exists(f.File(name))) << name;
        // A failed opening leaves the object closed.
        EXPECT_EQ(CQuarnixAccess::Record(q)->controlFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(CQuarnixAccess::Record(q)->databaseMutex, nullptr);
    }
}

// Only a caller that holds a locked range finishes a change; the others read the header
// with bytes 32 to 75 zero.
TEST(ControlJournal, SynchronisingWithoutALockedRangeLeavesThePendingChange) {
    Folder f("unlocked");
    const std::u16string db = f.Database();
    WriteAll(f.File("db.qsc"), ControlFile(MakeList({})));
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u);
    const Scenario s = Create(f, CHANGE_CREATE);
    WriteAll(f.File("db.qsc"), Prepare(f, s, Variant::Complete));
    MetaData* md = CQuarnixAccess::Record(q);
    ControlFileHeader header;
    std::memset(&header, 0xEE, sizeof header);
    ASSERT_EQ(SyncControlFile(md, &header), 0u);
    EXPECT_EQ(header.tableCount, 2u);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&header) + 32, reinterpret_cast<uint8_t*>(&header) + 76),
              Bytes(44, 0));
    EXPECT_EQ(ReadAll(f.File("db.qsc")), s.file);

    SetExclusive(q);
    ASSERT_EQ(SyncControlFile(md, &header), 0u);
    EXPECT_EQ(header.tableCount, 3u);
    EXPECT_EQ(header.exclusiveOwner, 1u);
    EXPECT_EQ(header.exclusiveCommit, 3u);
    EXPECT_EQ(header.journalStagedStart, 0u);
    ExpectOutcome(f, s.file, s.forward);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// A synchronisation that finishes a change, stopped after each of its writes and flushes (as a
// process that dies and as a machine that loses its power), while another instance keeps the
// database open, so that no first-opener recovery cuts the file afterwards: the next
// synchronisation with a locked range ends with the same outcome, the file ending at the member
// slots (bytes left past them would read as the slots of dead members).
TEST(ControlJournal, FinishingStoppedAtEveryWriteIsFinishedByTheNext) {
    for (const auto crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLoss}) {
        for (const Case& c : CASES) {
            for (Variant variant : {Variant::Complete, Variant::Torn}) {
                // Every roll-back closes the same way: one kind stands for them.
                if (variant == Variant::Torn && std::string(c.name) != "create") continue;
                SCOPED_TRACE(std::string(c.name) + " variant " + std::to_string(static_cast<int>(variant)) +
                             (crash == platform_test::Crash::PowerLoss ? " power loss" : " process end"));
                Folder f((std::string("journal_stopped_") + c.name).c_str());
                const std::u16string db = f.Database();
                const Scenario s = c.build(f);
                const Outcome& expected = variant == Variant::Complete ? s.forward : s.rollback;
                if (expected.openResult) continue;
                WriteAll(f.File("db.qsc"), ControlFile(MakeList({})));
                // The first opener, in a process of its own, holds the database open throughout.
                core_test::Child holder([&](int ready) {
                    CQuarnix q;
                    if (q.OpenDatabase(db.c_str()) != 0) return 3;
                    core_test::Child::Signal(ready);
                    core_test::Child::Park();
                    return 0;
                });
                ASSERT_TRUE(holder.WaitReady());
                bool done = false;
                for (uint64_t k = 1; !done && k < 40; ++k) {
                    SCOPED_TRACE("k " + std::to_string(k));
                    for (const Outcome* o : {&s.forward, &s.rollback}) // what the last run made
                        for (const auto& made : o->contents) std::filesystem::remove(f.File(made.first));
                    const Bytes file = Prepare(f, s, variant);
                    WriteAll(f.File("db.qsc"), file);
                    const int code = core_test::Child([&](int) {
                                         CQuarnix q;
                                         if (q.OpenDatabase(db.c_str()) != 0) return 3;
                                         SetExclusive(q);
                                         platform_test::FaultPlan plan;
                                         plan.at = k;
                                         plan.crash = crash;
                                         platform_test::SetFaultPlan(plan);
                                         ControlFileHeader header;
                                         const uint64_t r = SyncControlFile(CQuarnixAccess::Record(q), &header);
                                         platform_test::SetFaultPlan(platform_test::FaultPlan{});
                                         return r == 0 ? 0 : 5;
                                     }).Join();
                    ASSERT_TRUE(code == 86 || code == 88 || code == 0) << "code " << code;
                    done = code == 0;
                    CQuarnix q;
                    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u);
                    SetExclusive(q);
                    ControlFileHeader header;
                    ASSERT_EQ(SyncControlFile(CQuarnixAccess::Record(q), &header), 0u) << U8(LastError(q));
                    // A child that got through ended its exclusive transaction, which clears
                    // the commit word.
                    Bytes before = file;
                    if (done) Put32(before, 36, 0);
                    ExpectOutcome(f, before, expected);
                }
                EXPECT_TRUE(done);
            }
        }
    }
}

} // namespace

// A member-slot offset past the file's end is a damaged header: the first opener's recovery
// refuses it instead of reading (and allocating) the list up to it, and the file stays as it is.
TEST(ControlJournal, AMemberSlotOffsetPastTheEndIsRefused) {
    Folder f("slots_past_end");
    const std::u16string db = f.Database();
    Bytes file = ControlFile(MakeList({{1, 1, "first", ""}}));
    Put32(file, 16, 0xFFFF0000u);
    WriteAll(f.File("db.qsc"), file);
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(db.c_str()), EngineResult(ENGINE_CORRUPT_CONTROL));
    EXPECT_EQ(ReadAll(f.File("db.qsc")), file);
}

// An exclusive commit word that none of its states has is damage of the control file: the
// opening answers it, and so do a begin and the opening of another process while a member
// lives, at once.  A begin used to take it for a dead exclusive member that no recovery
// found, and answered the time-out after the caller's whole wait.
TEST(ControlJournal, AnExclusiveCommitWordOfNoStateIsRefusedAtOnce) {
    for (const uint32_t word : {4u, 7u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(word);
        Folder f("commit_word");
        const std::u16string db = f.Database();
        {
            CQuarnix q;
            ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
        }
        CQuarnix live, opened;
        ASSERT_EQ(live.OpenDatabase(db.c_str()), 0u);
        ASSERT_EQ(live.BeginTransaction(CQuarnix::SHARED, 1000), 0u);
        ASSERT_EQ(opened.OpenDatabase(db.c_str()), 0u);
        Bytes file = ReadAll(f.File("db.qsc"));
        Put32(file, 36, word);
        WriteAll(f.File("db.qsc"), file);
        for (const CQuarnix::Mode mode : {CQuarnix::SHARED, CQuarnix::EXCLUSIVE})
            EXPECT_EQ(opened.BeginTransaction(mode, 60000), EngineResult(ENGINE_CORRUPT_CONTROL)) << mode;
        CQuarnix later;
        EXPECT_EQ(later.OpenDatabase(db.c_str()), EngineResult(ENGINE_CORRUPT_CONTROL));
        live.CloseDatabase();
        opened.CloseDatabase();
        CQuarnix first;
        EXPECT_EQ(first.OpenDatabase(db.c_str()), EngineResult(ENGINE_CORRUPT_CONTROL)) << "alone";
        EXPECT_EQ(Get32(ReadAll(f.File("db.qsc")), 36), word) << "the word is left";
    }
}
