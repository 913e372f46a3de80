// Late-bound calls of the COM layer against Lua 5.4 calling a C function by name, and the
// coercion of a number text against Lua's number reader.
//   BM_ComDirectCall        the method through its vtable (early binding)
//   BM_ComInvokeById        IDispatch::Invoke with a known dispatch ID, two VT_I4 arguments
//   BM_ComInvokeByName      GetIDsOfNames, then Invoke (what a late-bound client does per call)
//   BM_LuaCallByName        the peer: look the function up by name in a table and call it
//   BM_ComCoerceText        VariantChangeType of "12345.678" to VT_R8
//   BM_LuaStringToNumber    the peer: lua_stringtonumber of the same text
#include "com/comobject.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

namespace {

// The same integer addition is reached straight through the vtable or through the member table,
// which leads Invoke to CallAdd and from there to the same Add. MakeAdder creates the object and
// InvokeAdd packs the arguments for both Invoke benchmarks. The Lua peer keeps its function in a
// table beside the same three other names. Setup and cleanup stand outside the loops, so the calls
// and conversions alone are timed.
class IAdder : public IDispatch {
public:
    virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;
};
const IID IID_IAdder = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
// Declared ahead of its definition to break a circle: CAdder takes the table as a template
// argument, while the table leads to CallAdd, which needs the complete CAdder.
extern const InterfaceTable kAdderTable;

class CAdder final : public ComObjectRoot, public DispatchImpl<CAdder, IAdder, kAdderTable> {
public:
    CAdder(ComModuleLock* module, IUnknown* outer) : ComObjectRoot(module, outer) {}
    QUARN_COM_IUNKNOWN
    HRESULT Add(int32_t a, int32_t b, int32_t* sum) override {
        *sum = a + b;
        return S_OK;
    }

protected:
    void* FindInterface(REFIID iid) override {
        // The cast matters because the result travels as void*: it must be the address of the
        // IAdder base, not that of the whole object. IAdder derives from IDispatch, so one pointer
        // answers both IDs; for others the result is null.
        return iid == IID_IAdder || iid == IID_IDispatch ? static_cast<IAdder*>(this) : nullptr;
    }
};

// Reads lVal without looking at vt, so both arguments must already be VT_I4, as kTwoInts declares.
// The sum goes straight into the result variant, which must not be null, and self must point to
// the CAdder itself, since a cast from void* adjusts nothing.
HRESULT CallAdd(void* self, VARIANT* arguments, VARIANT* result) {
    result->vt = VT_I4;
    return static_cast<CAdder*>(self)->Add(arguments[0].lVal, arguments[1].lVal, &result->lVal);
}
const VARTYPE kTwoInts[] = {VT_I4, VT_I4};
// The dispatch ID is the second value of an entry, not its position: Add stands fourth but has ID
// 2. The three properties have no functions and are not called here; they give the name lookup
// other entries to tell apart.
const DispatchMember kMembers[] = {
    {u"Value", 1, DISPATCH_PROPERTYGET, VT_I4, 0, 0, nullptr, nullptr, nullptr},
    {u"Name", 3, DISPATCH_PROPERTYGET, VT_BSTR, 0, 0, nullptr, nullptr, nullptr},
    {u"Count", 4, DISPATCH_PROPERTYGET, VT_I4, 0, 0, nullptr, nullptr, nullptr},
    {u"Add", 2, DISPATCH_METHOD, VT_I4, 2, 0, kTwoInts, nullptr, CallAdd},
};
// The last number is the entry count of kMembers and must change with it.
const InterfaceTable kAdderTable = {&IID_IAdder, u"IAdder", kMembers, 4};

ComModuleLock gModule;

// The caller owns the returned reference and gives it up with Release.
IAdder* MakeAdder() {
    IAdder* adder = nullptr;
    CreateComObject<CAdder>(&gModule, nullptr, IID_IAdder, reinterpret_cast<void**>(&adder));
    return adder;
}

void BM_ComDirectCall(benchmark::State& state) {
    IAdder* adder = MakeAdder();
    int32_t sum = 0, i = 0;
    for (auto _ : state) {
        adder->Add(i++, 2, &sum);
        benchmark::DoNotOptimize(sum);
    }
    adder->Release();
}
BENCHMARK(BM_ComDirectCall);

// DISPPARAMS holds arguments last first: for Add(5, 2), args[0] is 2 and args[1] is 5.
void InvokeAdd(IAdder* adder, DISPID id, int32_t a, VARIANT* result) {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4;
    args[1].lVal = a;
    args[0].vt = VT_I4;
    args[0].lVal = 2;
    DISPPARAMS params = {args, nullptr, 2, 0};
    adder->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

void BM_ComInvokeById(benchmark::State& state) {
    IAdder* adder = MakeAdder();
    VARIANT result;
    VariantInit(&result);
    int32_t i = 0;
    for (auto _ : state) {
        // 2 is the ID of Add in kMembers. The result variant can be reused without clearing, since
        // a VT_I4 owns nothing.
        InvokeAdd(adder, 2, i++, &result);
        benchmark::DoNotOptimize(result.lVal);
    }
    adder->Release();
}
BENCHMARK(BM_ComInvokeById);

void BM_ComInvokeByName(benchmark::State& state) {
    IAdder* adder = MakeAdder();
    VARIANT result;
    VariantInit(&result);
    int32_t i = 0;
    LPCOLESTR names[] = {u"Add"};
    for (auto _ : state) {
        DISPID id = 0;
        // The lookup stays inside the loop because its cost is what sets this benchmark apart from
        // BM_ComInvokeById.
        adder->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
        InvokeAdd(adder, id, i++, &result);
        benchmark::DoNotOptimize(result.lVal);
    }
    adder->Release();
}
BENCHMARK(BM_ComInvokeByName);

int LuaAdd(lua_State* lua) {
    lua_pushinteger(lua, lua_tointeger(lua, 1) + lua_tointeger(lua, 2));
    // The return value tells Lua how many results lie on top of the stack.
    return 1;
}

void BM_LuaCallByName(benchmark::State& state) {
    lua_State* lua = luaL_newstate();
    lua_newtable(lua);
    for (const char* name : {"Value", "Name", "Count"}) {
        lua_pushinteger(lua, 0);
        lua_setfield(lua, -2, name);
    }
    lua_pushcfunction(lua, LuaAdd);
    lua_setfield(lua, -2, "Add");
    // An absolute index stays right while the loop pushes and pops values; -1 would soon mean
    // something else.
    int object = lua_gettop(lua);
    lua_Integer i = 0;
    for (auto _ : state) {
        lua_getfield(lua, object, "Add");
        lua_pushinteger(lua, i++);
        lua_pushinteger(lua, 2);
        lua_call(lua, 2, 1);
        benchmark::DoNotOptimize(lua_tointeger(lua, -1));
        // lua_call replaces the function and its two arguments by one result; popping it brings
        // the stack back to its level before the next round.
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_LuaCallByName);

void BM_ComCoerceText(benchmark::State& state) {
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"12345.678");
    VARIANT value;
    VariantInit(&value);
    for (auto _ : state) {
        // The destination is a separate variant, so text stays a VT_BSTR and each round converts
        // the string anew.
        VariantChangeType(&value, &text, 0, VT_R8);
        benchmark::DoNotOptimize(value.dblVal);
    }
    VariantClear(&text);
}
BENCHMARK(BM_ComCoerceText);

void BM_LuaStringToNumber(benchmark::State& state) {
    lua_State* lua = luaL_newstate();
    for (auto _ : state) {
        lua_stringtonumber(lua, "12345.678");
        benchmark::DoNotOptimize(lua_tonumber(lua, -1));
        // lua_stringtonumber pushes the number it reads; without the pop the stack would grow with
        // each round.
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_LuaStringToNumber);

} // namespace

BENCHMARK_MAIN();
