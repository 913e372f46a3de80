// The user behind a local (Unix-domain) socket connection (Linux extension of the Windows-API
// subset), for servers that accept requests only from the user who runs them.
#pragma once

#include <cstdint>

// True when the process at the other end of the connected local socket runs as the same user
// as this process; false for any other user and when the peer cannot be determined.
bool LocalPeerIsCurrentUser(intptr_t socketDescriptor);
