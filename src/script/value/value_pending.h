// The members and services of the script value whose behaviour comes with later parts of the
// scripting engine, gathered in one place (value_pending.cpp):
//  - ClosePendingResource: frees library modules, closes plain sockets, and deletes the objects
//    behind TLS sockets and Crypt keys (SystemResource), which end what they hold themselves.
#pragma once

class ResourceHandle;

// What a handle of kind 4 (TLS socket) or 5 (Crypt key or hash) points to: an object of the
// natives that made it; deleting it closes the connection or frees the key.
struct SystemResource {
    virtual ~SystemResource() = default;
};

// Closes a handle of kind 2 to 5 (the last reference went).
void ClosePendingResource(ResourceHandle* node);
