// The reply router. It takes the reply's request out of the table, checks the reply against it,
// decodes it once and hands it to the family of the job's action.
#include "SftpCore.h"
#include "SftpReader.h"

namespace {
constexpr std::string_view kEofReadsNothing =
    "the server answered end of file to a request that reads nothing";

// The replies the protocol allows for each request; every request may be answered by STATUS.
bool Answers(unsigned char reply, unsigned char request) {
  if (reply == SSH_FXP_STATUS) return true;
  switch (request) {
    case 0: return true;
    case SSH_FXP_READ: return reply == SSH_FXP_DATA;
    case SSH_FXP_OPEN:
    case SSH_FXP_OPENDIR: return reply == SSH_FXP_HANDLE;
    case SSH_FXP_READDIR:
    case SSH_FXP_READLINK:
    case SSH_FXP_REALPATH: return reply == SSH_FXP_NAME;
    case SSH_FXP_EXTENDED: return reply == SSH_FXP_EXTENDED_REPLY;
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT:
    case SSH_FXP_FSTAT: return reply == SSH_FXP_ATTRS;
    default: return false;
  }
}

// SSH_FX_EOF ends a reading; answering any other request it reports that nothing was done.
// What an extension means by it is the extension's to say.
bool ReadsToEnd(unsigned char request) {
  return request == 0 || request == SSH_FXP_READ || request == SSH_FXP_READDIR ||
         request == SSH_FXP_EXTENDED;
}

// The reply handlers' way in for a body still in the incoming packet.
void DecodeAndDeliver(CSftpContext& c, CSftpJob* job, unsigned char type) {
  CSftpReader in = PacketReader(c);
  in.Uint32();  // the request id, which the host matched to job
  CSftpReply reply = DecodeReply(in, type, 0, c.version);
  reply.id = job->last_request_id;
  DeliverReply(c, job, reply);
}
}  // namespace

void RouteReply(CSftpContext& c, unsigned char type) {
  CSftpReader in = PacketReader(c);
  const unsigned id = in.Uint32();
  unsigned char request = 0;
  CSftpJob* job = TakeRequest(c.requests, id, &request);
  if (job == nullptr) return;  // never sent, already answered, or its job has ended
  job->last_request_id = id;
  // A reply the request cannot have: its entry is gone, so the operation would wait forever.
  // It ends as if the server had failed the request.
  CSftpReply reply = Answers(type, request) ? DecodeReply(in, type, request, c.version)
                                            : StatusReply(id, SSH_FX_FAILURE);
  reply.id = id;
  if (reply.type == SSH_FXP_STATUS && reply.code == SSH_FX_EOF && !ReadsToEnd(request))
    reply = StatusReply(id, SSH_FX_FAILURE, kEofReadsNothing);
  DeliverReply(c, job, reply);
}

void DeliverReply(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  const CSftpFamily& family = *ActionOf(job->action).family;
  switch (reply.type) {
    case SSH_FXP_STATUS: return family.status(c, job, reply, DrawRequestId(c));
    case SSH_FXP_HANDLE: return family.handle(c, job, reply, DrawRequestId(c));
    case SSH_FXP_NAME: return family.name(c, job, reply, DrawRequestId(c));
    case SSH_FXP_DATA: return family.data(c, job, reply);
    case SSH_FXP_ATTRS: return family.attrs(c, job, reply);
    case SSH_FXP_EXTENDED_REPLY: return family.extended(c, job, reply);
    default: return;
  }
}

void CSftpSubsystem::OnFxpStatus(CSftpJob* job, unsigned code) {
  DeliverReply(*context, job, StatusReply(job->last_request_id, code));
}

void CSftpSubsystem::OnFxpHandle(CSftpJob* job) { DecodeAndDeliver(*context, job, SSH_FXP_HANDLE); }

void CSftpSubsystem::OnFxpData(CSftpJob* job) { DecodeAndDeliver(*context, job, SSH_FXP_DATA); }

void CSftpSubsystem::OnFxpName(CSftpJob* job) { DecodeAndDeliver(*context, job, SSH_FXP_NAME); }

void CSftpSubsystem::OnFxpAttrs(CSftpJob* job) { DecodeAndDeliver(*context, job, SSH_FXP_ATTRS); }
