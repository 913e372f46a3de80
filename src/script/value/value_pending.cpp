// Closing of the handles that the natives make (see value_pending.h).
#include "script/value/value_pending.h"

#include "platform/library.h"
#include "platform/winsock.h"
#include "script/value/engine_values.h"

// Ends the system object behind a handle according to the node's kind: modules and plain sockets
// through their system calls, the other two through SystemResource's virtual destructor.
void ClosePendingResource(ResourceHandle* node) {
    switch (node->kind) {
    case RESOURCE_LIBRARY: FreeLibrary(static_cast<HMODULE>(node->system)); break;
    case RESOURCE_SOCKET: closesocket(reinterpret_cast<SOCKET>(node->system)); break;
    case RESOURCE_TLS_SOCKET:
    case RESOURCE_CRYPT_KEY: delete static_cast<SystemResource*>(node->system); break;
    default: break;
    }
}
