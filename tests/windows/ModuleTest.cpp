// The DLL as Windows loads it: every attach brings up a working module, every detach takes it
// away completely (no thread, reference or registration of its own keeps it mapped).
#include <windows.h>

#include <gtest/gtest.h>

#include "SftpString.h"

namespace {
constexpr const char* kDll = "sftpengine.dll";

// Exported C++ entry points by their mangled names; on x64 a member takes `this` first.
template <typename Function>
Function Export(HMODULE module, const char* name) {
  const FARPROC proc = GetProcAddress(module, name);
  // Through void(*)(), the generic function pointer type, to keep -Wcast-function-type quiet.
  return proc ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc)) : nullptr;
}

using StringFromText = void (*)(void* self, const char* text);
using StringDestroy = void (*)(void* self);
using StringEqualsText = unsigned char (*)(const void* self, const char* text);
}  // namespace

TEST(Module, EachAttachWorksAndEachDetachUnloads) {
  ASSERT_EQ(GetModuleHandleA(kDll), nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HMODULE module = LoadLibraryA(kDll);
    ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();

    const auto construct = Export<StringFromText>(module, "_ZN11CSftpStringC1EPKc");
    const auto destroy = Export<StringDestroy>(module, "_ZN11CSftpStringD1Ev");
    const auto equals = Export<StringEqualsText>(module, "_ZeqRK11CSftpStringPKc");
    ASSERT_TRUE(construct && destroy && equals);
    // The module's heap and run-time work: a string built, compared and freed inside the DLL.
    alignas(CSftpString) unsigned char storage[sizeof(CSftpString)];
    construct(storage, "/home/user");
    EXPECT_EQ(equals(storage, "/home/user"), 1);
    EXPECT_EQ(equals(storage, "/home"), 0);
    destroy(storage);

    EXPECT_EQ(Export<StringDestroy>(module, "_ZN8CSftpJobD1Ev"), nullptr);  // internal
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleA(kDll), nullptr);
  }
}
