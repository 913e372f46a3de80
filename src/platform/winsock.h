// Sockets of the Windows-API subset: the socket handle type and its closing.  A SOCKET is the
// system's descriptor number.  Connecting, sending and receiving come with the scripting engine's
// socket natives.
//
// closesocket returns 0, or SOCKET_ERROR with the WinSock code of the failure as the last error
// (10038 for a value that is no open descriptor).
#pragma once

#include "platform/winapi.h"

#include <cstdint>

typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

int closesocket(SOCKET socket);
