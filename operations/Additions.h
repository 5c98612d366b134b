#pragma once
// What the operations that return a request handle share: extended requests, and the statuses
// their jobs end with.
#include "SftpCore.h"

// The router lets a request be answered only by the replies its recorded type can have. An
// extended request is recorded as the plain request that is answered alike.
enum : unsigned char {
  kAnsweredByStatus = SSH_FXP_SETSTAT,        // a STATUS only
  kAnsweredByName = SSH_FXP_REALPATH,         // a NAME of one name
  kAnsweredByReply = SSH_FXP_EXTENDED,        // an EXTENDED_REPLY
};

// SSH_FXP_EXTENDED of the named extension under id, fields(out) putting its request bytes.
template <typename Fields>
void SendExtension(CSftpContext& c, CSftpJob* job, unsigned id, const char* name,
                   unsigned char answered_by, const Fields& fields) {
  CSftpBuffer& out = StartPacket(c, SSH_FXP_EXTENDED);
  out.PutUint32(id);
  out.PutString(name);
  fields(out);
  SendAndEnter(c, job, id, SFTP_JOB_WAIT_STATUS, answered_by);
}

// A STATUS answering a request that asks for data (a NAME, ATTRS, an EXTENDED_REPLY): SSH_FX_OK
// there brings none of it, and must not read as success.
inline void KeepRefusal(CSftpJob* job, const CSftpReply& reply) {
  if (reply.code == SSH_FX_OK)
    KeepEngineStatus(job, SSH_FX_FAILURE,
                     "the server answered with a status instead of the data asked for");
  else
    KeepStatus(job, reply);
}

namespace attributes {
// What a version 4 STAT or FSTAT asks the server to send: every field the event has.
constexpr unsigned kStatFlags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                                SSH_FILEXFER_ATTR_ACCESSTIME | SSH_FILEXFER_ATTR_MODIFYTIME |
                                SSH_FILEXFER_ATTR_OWNERGROUP;
// The event's fields from a whole ATTRS record of version.
void FillStat(CSftpStatEvent& event, const CSftpAttr& attr, unsigned version);
// The change in the attributes of version; false when that version cannot carry it.
bool ChangeAttr(const CSftpStatChange& change, unsigned version, CSftpAttr& attr);
}  // namespace attributes

// The final CSftpPathEvent of an operation whose status decides it.
inline void FinishPath(CSftpContext& c, CSftpJob* job) {
  CSftpPathEvent event(job->action);
  event.result = StatusToResult(job->action, job->status);
  FinishWithStatus(c, job, event);
}
