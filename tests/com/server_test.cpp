// In-process servers end to end: registration of QuarnixLib and of the test server, creation
// through the registry and dlopen, dispatch, error information, collections, reference counts,
// aggregation, apartments and unloading.  Registration records the library's absolute,
// resolved path and refuses places other users could change; clients refuse such libraries.
#include "com/comobject.h"
#include "com_test_support.h"
#include "platform/library.h"
#include "com_server/test_widget.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using namespace comtest;

// Exports without parameters are called through this type, among them DllRegisterServer,
// DllUnregisterServer and DllCanUnloadNow. GetProcAddress gives no type, so the cast is right only
// for exports of exactly this shape.
typedef HRESULT (*EntryPoint)();
// DllInstall needs its own type because it takes a flag and a command line.
typedef HRESULT (*InstallEntry)(int32_t, LPCOLESTR);

const char16_t kServerPath[] = u"" QUARN_COM_TEST_SERVER;

std::u16string Wide(const char* text) {
    return U16(text);
}

// A server library loaded by the test itself (for its registration entry points).
class Server {
public:
    // A constructor cannot use ASSERT, so a failed load is recorded and the object lives on with a
    // null module_. The path is kept just as it was given. Tests that compare Path() with the
    // registry therefore need a path that is already absolute and free of links.
    explicit Server(const char* path) : path_(Wide(path)) {
        module_ = LoadLibraryW(path_.c_str());
        EXPECT_NE(module_, nullptr) << path;
    }
    // Gives back only the handle this object took. If COM has loaded the same library for a
    // client, it stays mapped until COM lets go of it too.
    ~Server() {
        if (module_)
            FreeLibrary(module_);
    }
    // Looks the export up on each call. A missing export gives E_NOTIMPL, which none of the tests
    // expect, so it shows up as a failed comparison and not as a jump through a null pointer.
    HRESULT Call(const char* name) {
        auto entry = reinterpret_cast<EntryPoint>(GetProcAddress(module_, name));
        return entry ? entry() : E_NOTIMPL;
    }
    HRESULT Install(bool install, const char16_t* commandLine) {
        auto entry = reinterpret_cast<InstallEntry>(GetProcAddress(module_, "DllInstall"));
        return entry ? entry(install ? 1 : 0, commandLine) : E_NOTIMPL;
    }
    const std::u16string& Path() const { return path_; }

private:
    std::u16string path_;
    HMODULE module_ = nullptr;
};

// Every test gets a fresh fixture. As a member, hives_ is built before SetUp and destroyed after
// TearDown, so the hive folder outlasts the apartment and all registry work done in it.
class ComServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override {
        // Libraries are released while the thread is still in its apartment, so this has to come
        // before CoUninitialize.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    HiveFolder hives_;
};

std::u16string GuidText(const GUID& guid) {
    // The braced text form takes 38 characters and its terminator one more, so 40 is enough.
    char16_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// The class table of QuarnixLib: coclass, CLSID, default interface and its IID.
struct ClassRow {
    const char16_t* coclass;
    const char16_t* clsid;
    const char16_t* iname;
    const char16_t* iid;
};
// Tests pick rows by position: [0] must stay Quarnix and [10] DatabaseObject. The GUIDs are
// compared as text with what StringFromGUID2 writes and with registry values, so they keep the
// braces and the capital letters.
const ClassRow kQuarnixClasses[] = {
    {u"Quarnix", u"{8B310E9B-8E23-45F8-90F2-CDB6D842BCEA}", u"IQuarnix", u"{C27DCC7D-09E1-45DA-BCEF-8B446B4CC3A1}"},
    {u"DatabaseMember", u"{231178B3-39C0-4F4C-820F-DE999D719601}", u"IDatabaseMember", u"{7D014E03-C74C-4048-AA08-3CC373219FF2}"},
    {u"DatabaseMemberList", u"{F98A8C81-7BB2-43BA-AD0C-482A191B30F1}", u"IDatabaseMemberList", u"{4696EB36-EB2B-4FE6-81BF-113AC9EC8A71}"},
    {u"ObjectField", u"{A6905EB6-B437-4EB0-A547-BF10E7AC48B1}", u"IObjectField", u"{F10759F2-4ADC-43B0-A1E3-52B9ADCAEFD7}"},
    {u"FieldList", u"{E2FA4317-DEBA-4B28-8A67-008FB4FE101B}", u"IFieldList", u"{D4248D8B-EBA1-41B6-8A9B-9F9C1677F6FF}"},
    {u"Index", u"{4BFE794C-4B0E-4E48-A478-3F6998D812A5}", u"IIndex", u"{F073673B-6689-4D4D-8C91-C1CEA4B8E3CC}"},
    {u"IndexList", u"{1F10E6C3-EE02-4588-95DD-94F88813B970}", u"IIndexList", u"{65283BCC-272E-4283-8D90-7450671A2DA7}"},
    {u"IndexSegment", u"{29F564D9-32E7-44FE-8A22-580AB4B84A7E}", u"IIndexSegment", u"{6FD3E279-3F7A-422B-94B2-50D7DE247407}"},
    {u"IndexSegmentList", u"{003256F5-952E-453C-8736-B0DAAD8B7806}", u"IIndexSegmentList", u"{EB1FF780-F3DC-4D5B-9CB3-B8AC61D3828E}"},
    {u"TableSchema", u"{DBE48764-B04C-4584-B48B-9E91F0E52600}", u"ITableSchema", u"{667EBF3E-48C4-499C-AC3E-0D0A9CD5A2DD}"},
    {u"DatabaseObject", u"{FBE1DEE2-ACC3-4A4E-9232-1A589E21F49A}", u"IDatabaseObject", u"{84DEA112-9F7F-4A99-86F6-A1B04D1EE4A3}"},
    {u"TransactionInfo", u"{EFBA47C8-696A-4929-955C-5AE4C60E5C01}", u"ITransactionInfo", u"{746BCC39-5D87-4E17-8247-E13707CC6BE8}"},
};
// All classes of the table share this one type library, so each CLSID key is expected to point to
// it.
const char16_t kLibid[] = u"{1344AC0A-3E0F-4636-B9AB-5AFC5A178D7D}";
const char16_t kAppid[] = u"{D1786532-1B10-4FF3-8BBB-B5A1E026281C}";

// Checks the keys QuarnixLib registers under one classes root.
void ExpectQuarnixRegistered(HKEY hive, const std::u16string& modulePath) {
    // The path is relative to the hive passed in, so the same checks serve the machine's and the
    // current user's registration.
    const std::u16string root = u"Software\\Classes\\";
    EXPECT_EQ(ReadText(hive, root + u"AppID\\" + kAppid), u"QuarnixLib");
    // The AppID is entered twice: under its GUID with the library's name as the default value, and
    // under the module name with a named value that leads back to the GUID.
    EXPECT_EQ(ReadText(hive, root + u"AppID\\QuarnixLib.DLL", u"AppID"), kAppid);
    for (const ClassRow& row : kQuarnixClasses) {
        SCOPED_TRACE(U8(row.coclass));
        const std::u16string name = std::u16string(row.coclass) + u" Class";
        // For the row Index this gives the class name "Index Class", the version-independent
        // ProgID "QuarnixLib.Index" and the versioned one "QuarnixLib.Index.1". Both ProgIDs must
        // carry the CLSID, and CurVer links the first to the second.
        const std::u16string independent = std::u16string(u"QuarnixLib.") + row.coclass;
        EXPECT_EQ(ReadText(hive, root + independent + u".1"), name);
        EXPECT_EQ(ReadText(hive, root + independent + u".1\\CLSID"), row.clsid);
        EXPECT_EQ(ReadText(hive, root + independent), name);
        EXPECT_EQ(ReadText(hive, root + independent + u"\\CLSID"), row.clsid);
        EXPECT_EQ(ReadText(hive, root + independent + u"\\CurVer"), independent + u".1");
        const std::u16string key = root + u"CLSID\\" + row.clsid;
        EXPECT_EQ(ReadText(hive, key), name);
        EXPECT_EQ(ReadText(hive, key + u"\\ProgID"), independent + u".1");
        EXPECT_EQ(ReadText(hive, key + u"\\VersionIndependentProgID"), independent);
        // Only the presence of this key counts, so no value is read.
        EXPECT_TRUE(KeyExists(hive, key + u"\\Programmable"));
        EXPECT_EQ(ReadText(hive, key + u"\\InprocServer32"), modulePath);
        EXPECT_EQ(ReadText(hive, key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
        EXPECT_EQ(ReadText(hive, key + u"\\TypeLib"), kLibid);
        EXPECT_EQ(ReadText(hive, root + u"Interface\\" + row.iid), row.iname);
        EXPECT_EQ(ReadText(hive, root + u"Interface\\" + row.iid + u"\\TypeLib", u"Version"), u"4.7");
    }
    EXPECT_EQ(ReadText(hive, root + u"TypeLib\\" + kLibid + u"\\4.7"), u"QuarnixLib");
    // Below the version come the locale, where 0 is the neutral one, and then the platform, whose
    // value is the file that holds the type library.
    EXPECT_EQ(ReadText(hive, root + u"TypeLib\\" + kLibid + u"\\4.7\\0\\linux64"), modulePath);
}

// Nothing of a server is left: the roots hold no subkeys.
void ExpectNothingLeft(HKEY hive) {
    // The four shared roots may stay behind after an unregistration, but each must be empty.
    for (const char16_t* rootKey : {u"AppID", u"CLSID", u"TypeLib", u"Interface"})
        EXPECT_TRUE(SubKeys(hive, std::u16string(u"Software\\Classes\\") + rootKey).empty()) << U8(rootKey);
    // ProgIDs such as QuarnixLib.Index.1 lie directly under Classes, beside the shared roots. This
    // second pass catches any that the loop above cannot see.
    for (const std::u16string& name : SubKeys(hive, u"Software\\Classes"))
        EXPECT_TRUE(name == u"AppID" || name == u"CLSID" || name == u"TypeLib" || name == u"Interface") << U8(name);
}

TEST_F(ComServer, QuarnixLibRegistersItsClassesAndUnregistersThem) {
    Server server(QUARNIXLIB_PATH);
    ASSERT_EQ(server.Call("DllRegisterServer"), S_OK);
    ExpectQuarnixRegistered(HKEY_LOCAL_MACHINE, server.Path());
    // A machine registration must not appear in the user's hive as well.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\QuarnixLib.Quarnix"));
    // Registering again replaces the same keys.
    ASSERT_EQ(server.Call("DllRegisterServer"), S_OK);
    ExpectQuarnixRegistered(HKEY_LOCAL_MACHINE, server.Path());

    // ProgIDs resolve (the version-independent one through CurVer) and every class makes its
    // objects.
    for (const ClassRow& row : kQuarnixClasses) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID((std::u16string(u"QuarnixLib.") + row.coclass).c_str(), &clsid), S_OK);
        EXPECT_EQ(GuidText(clsid), row.clsid);
        IUnknown* object = nullptr;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
        ASSERT_EQ(hr, S_OK) << U8(row.coclass);
        // Each object is released at once, so that none of them keeps the library busy when
        // DllCanUnloadNow is asked after the loop.
        object->Release();
    }
    EXPECT_EQ(server.Call("DllCanUnloadNow"), S_OK);

    ASSERT_EQ(server.Call("DllUnregisterServer"), S_OK);
    ExpectNothingLeft(HKEY_LOCAL_MACHINE);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"QuarnixLib.Quarnix", &clsid), CO_E_CLASSSTRING);
    IUnknown* object = nullptr;
    GUID quarnix{};
    // The ProgID no longer resolves, so the CLSID comes from the table. This proves that the CLSID
    // key itself is gone and not just the name leading to it.
    ASSERT_EQ(CLSIDFromString(kQuarnixClasses[0].clsid, &quarnix), S_OK);
    EXPECT_EQ(CoCreateInstance(quarnix, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    // Unregistering what is not registered succeeds.
    EXPECT_EQ(server.Call("DllUnregisterServer"), S_OK);

    // "USER" (any case) switches the registration to the current user's classes.
    ASSERT_EQ(server.Install(true, u"USER"), S_OK);
    ExpectQuarnixRegistered(HKEY_CURRENT_USER, server.Path());
    // The machine hive was emptied above and must still be empty, so the user's registration went
    // to one place only.
    EXPECT_TRUE(SubKeys(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID").empty());
    // The lookup names no hive, so this shows that ProgIDs are also found among the current user's
    // classes.
    ASSERT_EQ(CLSIDFromProgID(u"QuarnixLib.DatabaseObject", &clsid), S_OK);
    EXPECT_EQ(GuidText(clsid), kQuarnixClasses[10].clsid);
    ASSERT_EQ(server.Install(false, u"user"), S_OK);
    ExpectNothingLeft(HKEY_CURRENT_USER);
}

// Each refusal below is set up by a single chmod that is undone before the next one, so every
// E_ACCESSDENIED has just one possible cause. Keep that pairing when adding cases, or a check may
// pass because of the mode left by an earlier step.
TEST_F(ComServer, RegistrationRecordsTheResolvedPathAndRefusesUnsafePlaces) {
    // A copy of the test server in real/, reached relatively through the link alias -> real.
    namespace fs = std::filesystem;
    const fs::path folder = hives_.Path("libs");
    fs::create_directories(folder / "real");
    // The link's target is relative to the folder that holds the link, so it leads to folder/real
    // wherever the test runs.
    fs::create_symlink("real", folder / "alias");
    fs::copy_file(QUARN_COM_TEST_SERVER, folder / "real" / "libserver.so");
    // The expected registry text has neither "./" nor "alias" in it. A recorded path that merely
    // had the current folder put in front would not match.
    const std::u16string resolved = U16((folder / "real" / "libserver.so").string());
    // The current folder belongs to the whole process, so it is saved here and restored after each
    // use. Otherwise later tests would run in a folder of this test.
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    {
        Server relative("./alias/libserver.so");
        // The folder is changed back between loading and registering. From here
        // "./alias/libserver.so" no longer names the file, so the registration cannot get the
        // right path by resolving the loading text against the current folder.
        fs::current_path(previous);
        ASSERT_EQ(relative.Call("DllRegisterServer"), S_OK);
        EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\" + GuidText(CLSID_TestWidget) + u"\\InprocServer32"),
                  resolved);
        // A client elsewhere loads that file.
        IUnknown* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)), S_OK);
        object->Release();
        // COM gives up the library now that its only object is released, so the creations further
        // down have to load the file again and meet its changed permissions.
        CoFreeUnusedLibraries();
        // "user" holds for the one call: the next registration is the machine's again.
        ASSERT_EQ(relative.Install(true, u"user"), S_OK);
        ASSERT_EQ(relative.Call("DllUnregisterServer"), S_OK);
        ASSERT_EQ(relative.Call("DllRegisterServer"), S_OK);
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\TestServer.TestWidget"));
        EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\TestServer.TestWidget"));
        ASSERT_EQ(relative.Install(false, u"USER"), S_OK);
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\TestServer.TestWidget"));

        // A library folder other users can write: not registered, and not loaded by clients.
        chmod((folder / "real").c_str(), 0777);
        // The machine registration made above still exists. The client's refusal on the next line
        // therefore comes from the folder's mode and not from a missing class.
        EXPECT_EQ(relative.Call("DllRegisterServer"), E_ACCESSDENIED);
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)), E_ACCESSDENIED);
        chmod((folder / "real").c_str(), 0755);
        // Now the folder is in order and the file itself is writable by its group. The group bit
        // alone is enough for a refusal, even though others can only read and execute.
        chmod((folder / "real" / "libserver.so").c_str(), 0775);
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)), E_ACCESSDENIED);
        chmod((folder / "real" / "libserver.so").c_str(), 0755);
        // A folder above it that other users can write (they could put another folder in the
        // library's place): refused as well; a sticky one such as /tmp is not.
        chmod(folder.c_str(), 0777);
        EXPECT_EQ(relative.Call("DllRegisterServer"), E_ACCESSDENIED);
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)), E_ACCESSDENIED);
        // In a sticky folder other users may add entries but cannot rename or remove those they do
        // not own, so they cannot exchange real/ for a folder of their own.
        chmod(folder.c_str(), 01777);
        ASSERT_EQ(relative.Call("DllRegisterServer"), S_OK);
        chmod(folder.c_str(), 0755);
        ASSERT_EQ(relative.Call("DllUnregisterServer"), S_OK);
    }
    // A registered path that is not absolute is refused, whatever lies in the current folder.
    HKEY key = nullptr;
    // The server's own entries were just removed, so this key is written by hand, and the path set
    // below is the only thing a client can find for this class.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidText(CLSID_TestMissing) + u"\\InprocServer32").c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    const char16_t relativePath[] = u"real/libserver.so";
    // The size is in bytes and includes the terminator: 17 characters and the null make 18 units,
    // or 36 bytes.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(relativePath), sizeof relativePath),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // With this folder current, the relative path names a file that really exists. The refusal
    // below is then due to the form of the path and not to a file that cannot be found.
    fs::current_path(folder);
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), E_ACCESSDENIED);
    fs::current_path(previous);

    // A hive folder other users can write: the registration fails at once and writes nothing.
    const fs::path open = hives_.Path("open");
    fs::create_directories(open);
    // The mode is set explicitly because the one given by create_directories depends on the
    // process's umask.
    chmod(open.c_str(), 0777);
    RegSetHiveFolderW(U16(open.string()).c_str());
    Server server(QUARN_COM_TEST_SERVER);
    EXPECT_EQ(server.Call("DllRegisterServer"), E_ACCESSDENIED);
    // The missing file shows that the refusal came before anything was written, which the error
    // code alone would not prove.
    EXPECT_FALSE(fs::exists(open / "machine.hive"));
    // So is a hive folder below a folder that other users can write.
    chmod(open.c_str(), 0755);
    fs::create_directories(open / "below");
    RegSetHiveFolderW(U16((open / "below").string()).c_str());
    // The parent is opened up only after the hive folder has been set. The refusal must therefore
    // come from a check made when the registration runs, not just from one made when the folder
    // was chosen.
    chmod(open.c_str(), 0777);
    EXPECT_EQ(server.Call("DllRegisterServer"), E_ACCESSDENIED);
    EXPECT_FALSE(fs::exists(open / "below" / "machine.hive"));
    // Back to the fixture's own folder, so that whatever still uses the registry during teardown
    // does not work on the refused one.
    RegSetHiveFolderW(U16(hives_.Path()).c_str());
}

// An outer object that aggregates a widget: it forwards ITestWidget to the inner object.
class Outer final : public IUnknown {
public:
    // IUnknown is answered here, which makes the outer the identity of the whole aggregate.
    // Everything else goes to the inner object's own unknown. Until inner_ is set, after creation
    // has returned, any other interface gives E_NOINTERFACE.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner_ ? inner_->QueryInterface(iid, object) : E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override { return --references_; } // lives on the test's stack
    // Starts at one for the test itself. It is public so that the test can watch how the inner
    // object's interfaces count on the outer.
    uint32_t references_ = 1;
    // Holds the pointer without counting a reference of its own: the test owns the inner unknown
    // and releases it directly.
    IUnknown* inner_ = nullptr;
};

// Adds a registered test server to the COM fixture. The test keeps its own handle in server_, so
// it can ask DllCanUnloadNow at any moment, even when COM has already dropped the library.
class TestServer : public ComServer {
protected:
    void SetUp() override {
        ComServer::SetUp();
        server_ = std::make_unique<Server>(QUARN_COM_TEST_SERVER);
        ASSERT_EQ(server_->Call("DllRegisterServer"), S_OK);
    }
    void TearDown() override {
        // The test's handle goes first. The base class then lets COM free its unused libraries,
        // after which nothing should keep the code mapped.
        server_.reset();
        ComServer::TearDown();
    }
    // Goes the way of a client that knows only the ProgID. The caller owns the one reference
    // returned and has to release it. A failure is recorded here and leaves the pointer null,
    // which is why callers check it before use.
    ITestWidget* Create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"TestServer.TestWidget", &clsid), S_OK);
        ITestWidget* widget = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ITestWidget, reinterpret_cast<void**>(&widget)), S_OK);
        return widget;
    }
    std::unique_ptr<Server> server_;
};

TEST_F(TestServer, CreatesThroughTheRegistryAndUnloadsAfterTheLastRelease) {
    ITestWidget* widget = Create();
    ASSERT_NE(widget, nullptr);
    // The count is 1 although the test holds a handle on the same library, so it covers only what
    // COM itself loaded.
    EXPECT_EQ(CoLoadedLibraryCount(), 1u);
    EXPECT_EQ(widget->put_Value(7), S_OK);
    int32_t value = 0;
    EXPECT_EQ(widget->get_Value(&value), S_OK);
    EXPECT_EQ(value, 7);

    // Reference counts, identity and the module lock.
    EXPECT_EQ(widget->AddRef(), 2u);
    // The widget stands at 2 after the AddRef. The two queries for IUnknown raise it to 3 and 4,
    // and since all pointers share one count, the three releases below return 3, 2 and 1.
    IUnknown* unknown = nullptr;
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    IUnknown* again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(unknown, again);
    // Starts as a non-null value, so that the null found afterwards proves that a failed query
    // clears the caller's pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(widget->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // The widget does support IDispatch, so the error can only be about the null out parameter.
    EXPECT_EQ(widget->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
    EXPECT_EQ(again->Release(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(widget->Release(), 1u);
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    CoFreeUnusedLibraries();
    EXPECT_EQ(CoLoadedLibraryCount(), 1u); // still in use

    // A server lock keeps the library too.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    // The last reference goes and the widget is destroyed, yet the library must stay because the
    // lock and the held factory remain. Only after both are given back does DllCanUnloadNow answer
    // S_OK.
    EXPECT_EQ(widget->Release(), 0u);
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_OK);

    // Unloaded once the test's own handle is gone too.
    CoFreeUnusedLibraries();
    EXPECT_EQ(CoLoadedLibraryCount(), 0u);
    server_.reset();
    // RTLD_NOLOAD returns a handle only for a library that is already loaded and never loads one.
    // Null therefore means that the code has really left the process.
    EXPECT_EQ(dlopen(QUARN_COM_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// Separates the ways a creation can fail. The first class is registered but not offered by its
// library. The second is registered only in-process and asked for as a local server. The third is
// an interface's GUID, which has no CLSID key at all.
TEST_F(TestServer, ClassesNotAvailableAndNotRegistered) {
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(IID_ITestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), REGDB_E_CLASSNOTREG);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"TestServer.Nothing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"", &clsid), CO_E_CLASSSTRING);
    // A registered path that does not load.
    HKEY key = nullptr;
    // The class already has this key from the server's registration. RegCreateKeyExW then opens
    // it, and the value below replaces the real path.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidText(CLSID_TestMissing) + u"\\InprocServer32").c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    const char16_t missing[] = u"/nonexistent/libnothing.so";
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing), ERROR_SUCCESS);
    RegCloseKey(key);
    // The path is absolute, so it gets past the refusal of relative ones, and the error reports
    // the file that cannot be loaded.
    EXPECT_EQ(CoCreateInstance(CLSID_TestMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // After unregistration the class is gone.
    ASSERT_EQ(server_->Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)), REGDB_E_CLASSNOTREG);
}

TEST_F(TestServer, AggregationRules) {
    Outer outer;
    IUnknown* inner = nullptr;
    // With an outer unknown only IUnknown may be asked for.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                               reinterpret_cast<void**>(&inner)), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)), S_OK);
    // Needed before the outer is asked for ITestWidget below, because until then it knows no
    // interface but IUnknown.
    outer.inner_ = inner;
    EXPECT_EQ(outer.references_, 1u); // the inner object holds no reference on its outer

    // Interfaces of the inner object count on the outer and answer IUnknown with the outer.
    ITestWidget* widget = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ITestWidget, reinterpret_cast<void**>(&widget)), S_OK);
    EXPECT_EQ(outer.references_, 2u);
    IUnknown* identity = nullptr;
    // The outer's count can be followed from here: it stands at 2, goes to 3 with identity and
    // back to 2, to 3 with throughOuter and back to 2, and the widget's release brings it to 1,
    // the test's own reference.
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    ITestWidget* throughOuter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ITestWidget, reinterpret_cast<void**>(&throughOuter)), S_OK);
    EXPECT_EQ(throughOuter, widget);
    throughOuter->Release();
    EXPECT_EQ(widget->put_Value(3), S_OK);
    widget->Release();
    EXPECT_EQ(outer.references_, 1u);

    // The inner unknown keeps the inner object's own count.
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    // This count is separate from the outer's, so the single reference from creation is the last
    // one and the inner object is destroyed. From here on outer.inner_ must not be used.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_OK);
}

TEST_F(TestServer, HeldFactoriesAndUnmatchedUnlocksKeepTheLibrary) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)), S_OK);
    // A client holds the factory: its code must stay.
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    // An unlock without a lock is refused and does not cancel the object's hold.
    EXPECT_EQ(factory->LockServer(0), E_UNEXPECTED);
    factory->Release();
    // Only the object is left to hold the library. Had the refused unlock lowered the module's
    // count, the answer here would already be S_OK.
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    object->Release();
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_OK);
}

// Late binding: names, arguments, coercion, puts, errors.
TEST_F(TestServer, DispatchByName) {
    ITestWidget* widget = Create();
    ASSERT_NE(widget, nullptr);
    // A borrowed pointer to the same object: no reference is added, so none is released.
    IDispatch* dispatch = widget;
    // The first name is the member and the others are its parameters. Case does not matter, so
    // "ADD" finds Add. A parameter's id is its place in the declaration, so b gives 1 and a gives
    // 0 whatever the order asked for.
    LPCOLESTR names[] = {u"ADD", u"b", u"a"};
    DISPID ids[3] = {};
    ASSERT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
    LPCOLESTR unknown[] = {u"Nope"};
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);

    // Add("40", 2.4): arguments are passed last first and coerced to VT_I4.
    VARIANT args[2];
    // Slot 1 holds the first parameter a and slot 0 the second, b. The text becomes 40 and 2.4 is
    // rounded to 2, which gives the 42 expected below.
    args[1] = {};
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"40");
    args[0] = {};
    args[0].vt = VT_R8;
    args[0].dblVal = 2.4;
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(dispatch->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    // A text that is no number: type mismatch naming the argument's place in rgvarg.
    SysReAllocString(&args[1].bstrVal, u"forty");
    // Starts at a value no argument can have here, so the 1 must have been written by Invoke. It
    // is the slot in rgvarg and stands for the first parameter.
    uint32_t argError = 99;
    EXPECT_EQ(dispatch->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);
    // One argument for a method of two. It is still the text "forty", so the answer also shows
    // that the count is judged before the types.
    params.cArgs = 1;
    params.rgvarg = &args[1];
    EXPECT_EQ(dispatch->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(dispatch->Invoke(77, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(dispatch->Invoke(2, IID_ITestWidget, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    VariantClear(&args[1]);

    // Property put through the named DISPID_PROPERTYPUT argument; get through the value.
    VARIANT put;
    VariantInit(&put);
    put.vt = VT_I2;
    put.iVal = 6;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS putParams = {&put, &named, 1, 1};
    ASSERT_EQ(dispatch->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr), S_OK);
    // The same value without its name: a property put is refused unless the new value is marked
    // with DISPID_PROPERTYPUT.
    DISPPARAMS unnamed = {&put, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTOPTIONAL);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // Late-bound callers often cannot tell a property read from a call without arguments and pass
    // both flags, so the pair has to reach the getter.
    ASSERT_EQ(dispatch->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 6);
    ASSERT_EQ(dispatch->Invoke(3, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"widget");
    VariantClear(&result);

    // An optional argument left out arrives as VT_ERROR DISP_E_PARAMNOTFOUND.
    VARIANT factor;
    VariantInit(&factor);
    factor.vt = VT_I4;
    factor.lVal = 2;
    DISPPARAMS scale = {&factor, nullptr, 1, 0};
    // The value is still 6 from the put above and the factor is 2, so without an offset the result
    // is 12.
    ASSERT_EQ(dispatch->Invoke(5, GUID_NULL, 0, DISPATCH_METHOD, &scale, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.dblVal, 12.0);

    // An object converts through its value property.
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_DISPATCH;
    // The variant borrows the pointer without counting it. It must not go through VariantClear,
    // which would release the reference the test still needs for the widget.
    object.pdispVal = dispatch;
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantChangeType(&text, &object, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(text.bstrVal), u"6");
    VariantClear(&text);
    EXPECT_EQ(VariantChangeType(&text, &object, VARIANT_NOVALUEPROP, VT_BSTR), DISP_E_TYPEMISMATCH);
    VARIANT same;
    VariantInit(&same);
    ASSERT_EQ(VariantChangeType(&same, &object, 0, VT_UNKNOWN), S_OK); // a new reference
    VariantClear(&same);
    widget->Release();
}

TEST_F(TestServer, ErrorInformationAndCollections) {
    ITestWidget* widget = Create();
    ASSERT_NE(widget, nullptr);
    // Directly: E_FAIL with the thread's error information.
    BSTR message = SysAllocString(u"no such table");
    // The text remains the test's after the call. It is used again for the late-bound call, where
    // arg takes it over and VariantClear frees it.
    EXPECT_EQ(widget->Fail(message), E_FAIL);
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(widget->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ITestWidget), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    support->Release();
    IErrorInfo* info = nullptr;
    // Fetching the information also takes it away from the thread, and the caller then owns the
    // object and the strings it returns.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr, description = nullptr;
    GUID guid{};
    info->GetSource(&source);
    info->GetDescription(&description);
    info->GetGUID(&guid);
    EXPECT_EQ(std::u16string(source), u"TestServer.TestWidget.1");
    EXPECT_EQ(std::u16string(description), u"no such table");
    EXPECT_EQ(guid, IID_ITestWidget);
    SysFreeString(source);
    SysFreeString(description);
    info->Release();

    // Through Invoke: DISP_E_EXCEPTION with the information in EXCEPINFO.
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = message;
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    EXCEPINFO exception{};
    // The member's own E_FAIL does not come back as the return value. Invoke reports that there
    // was an exception, and the original code is found in scode.
    ASSERT_EQ(widget->Invoke(4, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &exception, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_FAIL);
    EXPECT_EQ(std::u16string(exception.bstrSource), u"TestServer.TestWidget.1");
    EXPECT_EQ(std::u16string(exception.bstrDescription), u"no such table");
    // Strings in EXCEPINFO belong to the caller. The help file is freed too, since SysFreeString
    // accepts null.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&arg);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE); // moved into EXCEPINFO

    // _NewEnum: copies of the items; the enumerator keeps the collection alive.
    widget->put_Value(10);
    // With the value 10 the collection consists of 10, 20 and 30, as the reads below show.
    IUnknown* unknown = nullptr;
    ASSERT_EQ(widget->get__NewEnum(&unknown), S_OK);
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)), S_OK);
    unknown->Release();
    // The test gives up its reference and must not rely on the widget any more. The object lives
    // on only through the enumerator and goes with it at the end.
    EXPECT_EQ(widget->Release(), 1u); // the enumerator's reference remains
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE);
    VARIANT got[4];
    uint32_t fetched = 0;
    ASSERT_EQ(items->Next(2, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(got[0].lVal, 10);
    EXPECT_EQ(got[1].lVal, 20);
    IEnumVARIANT* clone = nullptr;
    // The clone starts at the original's position, after 10 and 20, but moves on its own. The
    // original then delivers only 30 of the four items asked for, hence S_FALSE. The clone cannot
    // skip five with one left, and after Reset it begins at 10 again.
    ASSERT_EQ(items->Clone(&clone), S_OK);
    EXPECT_EQ(items->Next(4, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0].lVal, 30);
    EXPECT_EQ(clone->Skip(5), S_FALSE);
    EXPECT_EQ(clone->Reset(), S_OK);
    // The fetched count may be left out when a single item is asked for.
    ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].lVal, 10);
    clone->Release();
    items->Release();
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_OK);
}

TEST_F(TestServer, TypeInformationAndEarlyBoundDeclarations) {
    ITestWidget* widget = Create();
    ASSERT_NE(widget, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(widget->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    // The count is 1, so 0 is the only valid index.
    EXPECT_EQ(widget->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
    ASSERT_EQ(widget->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, IID_ITestWidget);
    EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
    // Reading and writing a property count as separate functions, so the value property
    // contributes two of the seven.
    EXPECT_EQ(attributes->cFuncs, 7);
    info->ReleaseTypeAttr(attributes);
    FUNCDESC* function = nullptr;
    // GetFuncDesc takes a position and not a dispatch id: the last of the seven functions, at
    // index 6, has the id 5. The result is not among its two parameters but appears as the return
    // type, and the optional one is the offset.
    ASSERT_EQ(info->GetFuncDesc(6, &function), S_OK);
    EXPECT_EQ(function->memid, 5);
    EXPECT_EQ(function->invkind, INVOKE_FUNC);
    EXPECT_EQ(function->cParams, 2);
    EXPECT_EQ(function->cParamsOpt, 1);
    EXPECT_EQ(function->lprgvt[0], VT_R8);
    EXPECT_EQ(function->vtReturn, VT_R8);
    info->ReleaseFuncDesc(function);
    EXPECT_EQ(info->GetFuncDesc(7, &function), TYPE_E_ELEMENTNOTFOUND);
    BSTR names[3] = {};
    uint32_t got = 0;
    // Here the id is a member id, unlike in GetFuncDesc. The method's own name comes first and its
    // parameters follow, so Add with a and b fills all three places.
    ASSERT_EQ(info->GetNames(2, names, 3, &got), S_OK);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::u16string(names[0]), u"Add");
    EXPECT_EQ(std::u16string(names[2]), u"b");
    for (BSTR& name : names)
        SysFreeString(name);
    BSTR name = nullptr;
    // The member id -1 stands for the type itself and not for one of its members.
    ASSERT_EQ(info->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"ITestWidget");
    SysFreeString(name);
    // Invoking through the type information reaches the object.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // The instance is passed as an untyped pointer, so the cast fixes which interface it points to
    // before that knowledge is lost.
    ASSERT_EQ(info->Invoke(static_cast<IDispatch*>(widget), 3, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    VariantClear(&result);
    widget->Release();
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_FALSE); // the type information holds the module
    info->Release();
    EXPECT_EQ(server_->Call("DllCanUnloadNow"), S_OK);

    typedef const InterfaceTable* (*TableEntry)();
    // Server keeps its module handle private, so the test takes another one on the same file and
    // gives it back at the end.
    HMODULE module = LoadLibraryW(server_->Path().c_str());
    auto table = reinterpret_cast<TableEntry>(GetProcAddress(module, "TestWidgetTable"));
    ASSERT_NE(table, nullptr);
    // Turns the interface table into the text of a C++ class. The checks look for single
    // declarations and not for the whole text. A result shows up as a trailing pointer parameter,
    // and the unnamed parameter of the put is called argument1.
    std::string declaration = DescribeInterface(*table());
    EXPECT_NE(declaration.find("class ITestWidget : public IDispatch {"), std::string::npos);
    EXPECT_NE(declaration.find("virtual HRESULT get_Value(long* result) = 0; // dispid 0"), std::string::npos) << declaration;
    EXPECT_NE(declaration.find("virtual HRESULT put_Value(long argument1) = 0; // dispid 0"), std::string::npos);
    EXPECT_NE(declaration.find("virtual HRESULT Add(long a, long b, long* result) = 0; // dispid 2"), std::string::npos);
    EXPECT_NE(declaration.find("virtual HRESULT Scale(double factor, VARIANT offset, double* result) = 0; // dispid 5"),
              std::string::npos);
    FreeLibrary(module);
}

TEST_F(TestServer, ApartmentThreadingRefusesOtherThreads) {
    ITestWidget* widget = Create();
    ASSERT_NE(widget, nullptr);
    // The thread only stores its results, and they are checked after join, when it can no longer
    // write them. The refusals start as S_OK, so a value that was never set fails its check.
    HRESULT direct = S_OK, late = S_OK, creation = S_OK, counted = S_OK;
    std::thread other([&] {
        int32_t value = 0;
        // The raw pointer is used without marshalling, so nothing stands between the threads and
        // the object itself has to notice the wrong one.
        direct = widget->get_Value(&value);
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        late = widget->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
        // Reference counting works from any thread.
        counted = widget->AddRef() == 2 && widget->Release() == 1 ? S_OK : E_FAIL;
        // A thread that did not enter an apartment cannot create objects.
        IUnknown* object = nullptr;
        creation = CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object));
    });
    other.join();
    EXPECT_EQ(direct, RPC_E_WRONG_THREAD);
    EXPECT_EQ(late, RPC_E_WRONG_THREAD);
    EXPECT_EQ(counted, S_OK);
    EXPECT_EQ(creation, CO_E_NOTINITIALIZED);
    int32_t value = 0;
    // The refused calls did no harm: the creating thread can still use the widget.
    EXPECT_EQ(widget->get_Value(&value), S_OK);
    widget->Release();

    // The thread already entered such an apartment in SetUp, hence S_FALSE. That still counts as
    // an entry and needs its own CoUninitialize. The refused change of mode does not count, so
    // TearDown's single call stays balanced.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
}

// Another process finds the class through the hive this one wrote and creates it.
TEST_F(TestServer, AnotherProcessCreatesFromTheSameRegistry) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit code tells the parent what happened: 1 if the class could not be found, created
        // or used, 2 if its library stayed loaded after the release, and 0 if all went well.
        int code = 1;
        // The child starts as a copy of a process whose thread is already in an apartment.
        // SUCCEEDED therefore accepts S_FALSE as well as S_OK.
        if (SUCCEEDED(CoInitialize(nullptr))) {
            CLSID clsid{};
            ITestWidget* widget = nullptr;
            int32_t sum = 0;
            if (CLSIDFromProgID(u"TestServer.TestWidget.1", &clsid) == S_OK &&
                CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                                 reinterpret_cast<void**>(&widget)) == S_OK &&
                widget->Add(40, 2, &sum) == S_OK && sum == 42) {
                widget->Release();
                CoFreeUnusedLibraries();
                code = CoLoadedLibraryCount() == 0 ? 0 : 2;
            }
        }
        // Leaves at once, without static destructors or the fixture's teardown. The child must not
        // go on running tests or clean up the hive folder, which belongs to the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
