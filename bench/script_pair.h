// The same program run as a compiled Wendal text and as a Lua chunk: each side calls a named
// method/function with one integer and returns its integer result (aborting on any failure, so
// a benchmark never times a failed run).
#pragma once

#include "script/compiler/source.h"
#include "script/runtime/interpreter.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cstdlib>
#include <string>

struct WendalScript {
    ScriptRuntime engine;
    explicit WendalScript(const char16_t* source) {
        engine.sourceName = u"bench.wd";
        const std::u16string text = source;
        uint32_t flags = 1;
        if (CompileSource(&engine, text.c_str(), text.c_str() + text.size(), nullptr, &flags)) std::abort();
    }
    long long Run(const char16_t* name, long long n) {
        TVariable in(n), out;
        const auto* method = static_cast<const MethodResource*>(FindName(engine.names, name));
        if (RunStaticMethod(&engine, method, &in, 1, &out, 1)) std::abort();
        return out.value.integer;
    }
};

struct LuaScript {
    lua_State* L = luaL_newstate();
    explicit LuaScript(const char* chunk) {
        luaL_openlibs(L);
        if (luaL_dostring(L, chunk)) std::abort();
    }
    ~LuaScript() { lua_close(L); }
    LuaScript(const LuaScript&) = delete;
    LuaScript& operator=(const LuaScript&) = delete;
    long long Run(const char* name, long long n) {
        lua_getglobal(L, name);
        lua_pushinteger(L, n);
        if (lua_pcall(L, 1, 1, 0)) std::abort();
        const long long r = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return r;
    }
};
