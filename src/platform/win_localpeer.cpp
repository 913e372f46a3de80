/*
 * Compares the user ID the kernel recorded for a socket's peer with this process's effective one.
 */
#include "platform/localpeer.h"

#include <sys/socket.h>
#include <unistd.h>

bool LocalPeerIsCurrentUser(intptr_t socketDescriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    // A failed or short lookup must end here: credentials left zeroed would match a process
    // running as uid 0.
    if (socketDescriptor < 0 ||
        getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
}
