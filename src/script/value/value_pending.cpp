// "Not built yet" answers of the value members and services that later parts of the
// scripting engine provide (see value_pending.h).  Each is replaced here when its part lands.
#include "script/value/value_pending.h"

#include "platform/library.h"
#include "platform/winsock.h"
#include "script/value/engine_values.h"

void ClosePendingResource(ResourceHandle* node) {
    switch (node->kind) {
    case RESOURCE_LIBRARY: FreeLibrary(static_cast<HMODULE>(node->system)); break;
    // A TLS socket has no security context before the TLS natives exist: its socket is closed.
    case RESOURCE_SOCKET:
    case RESOURCE_TLS_SOCKET: closesocket(reinterpret_cast<SOCKET>(node->system)); break;
    default: break; // CryptoAPI keys come with the Crypt natives
    }
}
