// The library's entry point. The two line-end constants are built by static initialisation at
// load and destroyed at unload; nothing else happens then.
#include "SftpNewline.h"

const CSftpString kNewlineCrLf("\r\n");
const CSftpString kNewlineLf("\n");

#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
