// Winsock, started once for the life of the process.
#pragma once

namespace morvex::platform::win32 {

// True once Winsock 2.2 is ready. Never cleaned up, as threads may still use sockets.
bool winsock_ready();

}  // namespace morvex::platform::win32
