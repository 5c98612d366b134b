// A minimal host: it sends INIT, answers with a VERSION packet of its own and checks the event.
#include <cstdio>
#include <vector>

#include "SftpSubsystem.h"

// A host sees the public headers only; the engine's private ones stay inside the library.
#if __has_include("SftpContext.h") || __has_include("SftpJobs.h") || __has_include("SftpCore.h") || \
    __has_include("SftpReader.h") || __has_include("SftpNewline.h")
#error "a private header of the engine is on the host's include path"
#endif

namespace {
struct Host : CSftpSubsystemListener {
  std::vector<unsigned char> sent;
  unsigned version = 0;
  unsigned char OnSftpEvent(CSftpSubsystemEvent* event) override {
    if (event->action == SFTP_ACTION_INIT_VERSION)
      version = static_cast<CSftpInitVersionEvent*>(event)->version;
    return 1;
  }
  void OutputData(const unsigned char* data, unsigned int length) override {
    sent.insert(sent.end(), data, data + length);
  }
};
}  // namespace

int main() {
  Host host;
  CSftpSubsystem engine(&host);
  engine.InitVersionExchange(1);
  const unsigned char version[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
  const bool ok = engine.InputData(version, sizeof version) == 1 && host.version == 3 &&
                  host.sent.size() == 9 && engine.GetSftpVersion() == 3 &&
                  CSftpString("a") == "a";
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
