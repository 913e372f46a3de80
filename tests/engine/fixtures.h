// Helpers that the engine's test fixtures share: objects of a table whose fixed part holds an
// INT32 and whose one variable value is an 8-bit text (ASTR), made, added and rewritten through
// the public calls as a client does.  Each returns the first failing call's result (0: done).
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace fixtures {

// Puts text (with its terminator) as the object's one variable value.
inline uint64_t PutText(CQuarnix& q, unsigned table, CQuarnix::Object* o, const std::string& text) {
    return q.PutVariableValues(table, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, o);
}

// Puts text as the one variable value, then n into the INT32 field at nOffset (of the buffer
// the text left in place).
inline uint64_t PutIntAndText(CQuarnix& q, unsigned table, CQuarnix::Object* o, uint32_t nOffset, int32_t n,
                              const std::string& text) {
    if (uint64_t r = PutText(q, table, o, text)) return r;
    std::memcpy(o->data + nOffset, &n, 4);
    return 0;
}

// A new object {n, text} of the table, added with the requested ID (0: none); *added (may be
// null) receives the descriptor after the add, its object ID among it.
inline uint64_t AddIntAndText(CQuarnix& q, unsigned table, uint32_t nOffset, int32_t n, const std::string& text,
                              long long requested = 0, CQuarnix::Object* added = nullptr) {
    CQuarnix::Object o{};
    if (uint64_t r = q.NewObject(table, &o, 0)) return r;
    if (uint64_t r = PutIntAndText(q, table, &o, nOffset, n, text)) return r;
    const uint64_t r = q.AddObject(table, &o, requested);
    if (added) *added = o;
    return r;
}

// Reads the object with the ID (with its lock) and rewrites it as {n, text}.
inline uint64_t RewriteIntAndText(CQuarnix& q, unsigned table, uint64_t id, uint32_t nOffset, int32_t n,
                                  const std::string& text) {
    CQuarnix::Object o{};
    if (uint64_t r = q.ReadObject(table, static_cast<long long>(id), &o)) return r;
    if (uint64_t r = PutIntAndText(q, table, &o, nOffset, n, text)) return r;
    return q.RewriteObject(table, &o);
}

} // namespace fixtures
