// Program entry and application assembly.
#pragma once

namespace morvex::shell {

// Assembles the application and hands it to the host. Comes back only through the start-up
// stops, which end the process themselves.
void run();

}  // namespace morvex::shell
