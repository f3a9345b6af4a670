// Whether the operating system is ending the user's session.
#pragma once

namespace quorrin::platform {

// Windows answers from the SM_SHUTTINGDOWN metric. Linux offers a desktop
// app no such flag to read, so the stand-in answers false: the app learns of
// a session end only through the end-of-session notices it is sent.
bool os_shutting_down();

}  // namespace quorrin::platform
