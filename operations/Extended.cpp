// The host's own SSH_FXP_EXTENDED: its name and bytes go out as given, and the server's answer
// comes back whole, an EXTENDED_REPLY's bytes or a STATUS.
#include "SftpCore.h"

namespace extended {
namespace {
void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  CSftpExtendedEvent event;
  event.result = reply.code == SSH_FX_OK ? SFTP_RESULT_OK : SFTP_RESULT_FAILURE;
  KeepStatus(job, reply);
  FinishWithStatus(c, job, event);
}

void Reply(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  CSftpExtendedEvent event;
  event.reply = true;
  event.data = reinterpret_cast<const unsigned char*>(reply.data.data());
  event.length = static_cast<unsigned>(reply.data.size());
  KeepAnswer(job);
  FinishWithStatus(c, job, event);
}
}  // namespace
}  // namespace extended

const CSftpFamily kExtended{extended::Status, IgnoreAnswer, IgnoreAnswer, IgnoreReply,
                            IgnoreReply,      extended::Reply, CancelAtOnce};

void* CSftpSubsystem::SendExtended(const char* name, const unsigned char* data,
                                   unsigned int length) {
  CSftpContext& c = *context;
  // Data longer than any packet is refused before it is copied.
  if (!Exchanged(c) || !Usable(c, name) || (data == nullptr && length != 0) ||
      length > PacketLimit(c))
    return nullptr;
  CSftpJob* job = CreateJob(&c, SFTP_ACTION_EXTENDED, name, nullptr);
  SendRequest(c, job, SSH_FXP_EXTENDED, DrawRequestId(c), SFTP_JOB_WAIT_STATUS,
              [&](CSftpBuffer& out) {
                out.PutString(name);
                if (length != 0) out.Append(data, length);
              });
  return Started(c, job);
}
