// The members and services of the script value whose behaviour comes with later parts of the
// scripting engine, gathered in one place (value_pending.cpp).  Until they are built each one
// answers "not built yet" in a defined way:
//  - ClosePendingResource: frees library modules and closes sockets (a TLS socket has no
//    session to end yet); CryptoAPI keys come with the Crypt natives and are left alone.
#pragma once

class ResourceHandle;

// Closes a handle of kind 2 to 5 (the last reference went).
void ClosePendingResource(ResourceHandle* node);
