// The library's entry point. The two line-end constants are built by static initialisation at
// load and destroyed at unload; nothing else happens then.
#include "SftpNewline.h"

const CSftpString kNewlineCrLf("\r\n");
const CSftpString kNewlineLf("\n");

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The C run-time's entry point runs the static constructors before the process attach and the
// destructors after the detach; the notifications themselves, of process and threads, need nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
