#pragma once
// What the module exports: the engine class, the event records, the codec classes its protected
// members use, and the string operators. Everything else stays inside the library.
#if defined(_WIN32)
#  if defined(SFTPENGINE_BUILDING)
#    define SFTPENGINE_API __declspec(dllexport)
#  elif defined(SFTPENGINE_STATIC)
#    define SFTPENGINE_API
#  else
#    define SFTPENGINE_API __declspec(dllimport)
#  endif
#else
#  define SFTPENGINE_API __attribute__((visibility("default")))
#endif
