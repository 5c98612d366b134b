#pragma once
// What the operation families share: request ids, the requests themselves, the CLOSE of a handle
// and the end of a job; and the table through which each decoded reply reaches the family of its
// job's action. Packets leave only through SendPacket (or SendBuilt), events only through
// NotifyListener.
#include <string_view>

#include "SftpContext.h"
#include "SftpReader.h"
#include "SftpReply.h"

unsigned DrawRequestId(CSftpContext& c);
// The live job whose address is request, or null.
CSftpJob* FindJob(const CSftpContext& c, const void* request);

// The version exchange is done, the server's limits in when they were asked for: the additions
// send nothing before.
inline bool Exchanged(const CSftpContext& c) { return c.version_received && !c.limits_pending; }

// The data of the server's extension name, or nothing when its VERSION did not announce it.
const std::string* FindExtension(const CSftpContext& c, std::string_view name);

// The outgoing packet, emptied, with the type in it; SendPacket puts the length in front and
// hands the packet to the host.
CSftpBuffer& StartPacket(CSftpContext& c, unsigned char type);
void SendPacket(CSftpContext& c);
// A whole packet built by a family in storage of its own, the 4 bytes of its length field first:
// the length is put there and the packet handed to the host.
void SendBuilt(CSftpContext& c, unsigned char* packet, unsigned length);

inline void PutHandle(CSftpBuffer& out, const CSftpHandle& handle) {
  out.PutString(handle.bytes, handle.length);
}

// The largest packet, its length field included, that goes out: the server's max-packet-length
// when it told one, else kMaxPacketLength after the length field.
unsigned long long PacketLimit(const CSftpContext& c);

// A text the host passed for a request: not null, and not so long that no packet could carry it
// (such a text is refused before it is copied).
bool Usable(const CSftpContext& c, const char* text);

// Sends the request built in c.out_packet under id, then sets the job's state and enters the id
// as a request of type (the replies it can have). The entry comes last, so that no reply can
// match a request before it is complete. A job's first request is not sent when the stream is
// broken or the packet is longer than PacketLimit: nothing is entered, and Started ends the job.
void SendAndEnter(CSftpContext& c, CSftpJob* job, unsigned id, SFTP_JOB_STATE state,
                  unsigned char type);

// What a call that started job returns: the job, or null when its first request was not sent,
// the job then ended without an event.
CSftpJob* Started(CSftpContext& c, CSftpJob* job);

// Sends a request of type under id, fields(out) putting what follows the id (SendAndEnter).
template <typename Fields>
void SendRequest(CSftpContext& c, CSftpJob* job, unsigned char type, unsigned id,
                 SFTP_JOB_STATE state, const Fields& fields) {
  CSftpBuffer& out = StartPacket(c, type);
  out.PutUint32(id);
  fields(out);
  SendAndEnter(c, job, id, state, type);
}

// The window a transfer or listing runs with, taken from the host's setting when it starts.
// The protocol's window is not wide: 32768-byte blocks, sent in batches of 16, at most 31 out.
struct CSftpWindow {
  bool wide = false;
  unsigned block = 32768;  // before the server's limits: see ReadBlock and WriteBlock
  unsigned requests = 31;  // kept in flight
};
CSftpWindow WindowOf(const CSftpContext& c);

// The data bytes one WRITE can carry within PacketLimit.
unsigned WriteRoom(const CSftpContext& c, unsigned handle_length);
// A block of wanted bytes brought within the server's limits: max-read-length, and the DATA reply
// within max-packet-length. 32768 at most when the server told neither.
unsigned ReadBlock(const CSftpContext& c, unsigned wanted);
// The same for WRITEs, whose other fields take 25 bytes and the handle.
unsigned WriteBlock(const CSftpContext& c, unsigned wanted, unsigned handle_length);

// Records the status the job is to end with and closes its handle under id.
void SendClose(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status);

// The STATUS reply becomes the status the job ends with: its code, and its message and language
// tag when the server sent it (a made-up STATUS keeps the engine's reason).
void KeepStatus(CSftpJob* job, const CSftpReply& reply);
// A status the engine decided: code (an SSH_FX code, or one of the engine's own statuses) and
// the reason in English.
void KeepEngineStatus(CSftpJob* job, unsigned code, const char* reason);
// The request was answered with what it asked for (a NAME, ATTRS, HANDLE, DATA, EXTENDED_REPLY):
// code SSH_FX_OK from the server, no texts.
void KeepAnswer(CSftpJob* job);
// The status block of the job's final event, from the status the job ends with; its texts point
// into the job, so the event must be delivered before the job ends (FinishWith does).
void FillStatus(const CSftpJob* job, CSftpStatus& status);

// The job's final event, then its end; nothing of the job may be used after.
void FinishWith(CSftpContext& c, CSftpJob* job, CSftpSubsystemEvent& event);
// The same for a record with a request and a status block, both filled from the job here.
template <typename Record>
void FinishWithStatus(CSftpContext& c, CSftpJob* job, Record& event) {
  event.request = job;
  FillStatus(job, event.status);
  FinishWith(c, job, event);
}

// A download's final event with result and the status the job holds, then its end.
void FinishDownload(CSftpContext& c, CSftpJob* job, int result);

// The handle of a HANDLE reply becomes the job's, in a block of its own.
void KeepHandle(CSftpJob* job, std::string_view bytes);

// A family's reply entry points; IgnoreAnswer and IgnoreReply where no request of the family can
// have that reply. A STATUS, HANDLE or NAME comes with an id drawn on its arrival, which the
// family's next request carries; DATA, ATTRS and EXTENDED_REPLY come without. The status code
// is the one the router judged: a reply the request cannot have, or an SSH_FX_EOF that ends no
// reading, arrives as SSH_FX_FAILURE.
// cancel is the family's rule for CancelRequest, called once, with the job already marked
// cancelled: a request that ends at once goes to c.cancels, its final event still to come.
struct CSftpFamily {
  using Answer = void (*)(CSftpContext&, CSftpJob*, const CSftpReply&, unsigned id);
  using Reply = void (*)(CSftpContext&, CSftpJob*, const CSftpReply&);
  using Cancel = void (*)(CSftpContext&, CSftpJob*);
  Answer status;
  Answer handle;
  Answer name;
  Reply data;
  Reply attrs;
  Reply extended;  // SSH_FXP_EXTENDED_REPLY
  Cancel cancel;
};
void IgnoreAnswer(CSftpContext&, CSftpJob*, const CSftpReply&, unsigned);
void IgnoreReply(CSftpContext&, CSftpJob*, const CSftpReply&);
// The two cancel rules most families have: the request ends now, cancelled, and the answers to
// what it sent find no job; or the mark is all, the job stopping as its own replies come in.
void CancelAtOnce(CSftpContext& c, CSftpJob* job);
void CancelByReplies(CSftpContext& c, CSftpJob* job);
// The status a request cancelled by CancelRequest ends with, whatever its rule.
void KeepCancelled(CSftpJob* job);

// One unit each under operations/; the action table (SftpActions.cpp) finds them by action.
extern const CSftpFamily kPathOps;
extern const CSftpFamily kListing;
extern const CSftpFamily kDownload;
extern const CSftpFamily kUpload;
extern const CSftpFamily kAttributes;  // Stat, LStat, SetStat
extern const CSftpFamily kExtensions;  // links, the @openssh.com operations, copy-data
extern const CSftpFamily kExtended;    // the host's own SSH_FXP_EXTENDED
extern const CSftpFamily kFile;        // OpenFile and the requests on its handle
// The final event of a request on a file that the engine ends itself.
void EndFileRequest(CSftpContext& c, CSftpJob* job);

// An action as the engine knows it: the family that sends its requests and takes their replies,
// the record class of its events (RecordOf), the result a status other than SSH_FX_OK gives it
// (StatusToResult), and its final event when the engine ends the request itself (cancelled, or
// the stream broken), built by the builder of that event's record class. Adding an action is a
// row here and a family.
struct CSftpAction {
  const CSftpFamily* family;
  SftpRecord record;
  int (*result)(unsigned status);
  void (*end)(CSftpContext& c, CSftpJob* job);
};
// The row of action; actions out of range have one that sends nothing and ends without an event.
const CSftpAction& ActionOf(int action);

// The packet being handled, after its type byte.
inline CSftpReader PacketReader(const CSftpContext& c) {
  return CSftpReader(c.packet, c.packet_length);
}

// Decodes the packet being handled, a reply by its type (SSH_FXP_STATUS or above), and hands it
// to the family of the job whose request it answers.
void RouteReply(CSftpContext& c, unsigned char type);
// Hands a decoded reply to the family of the job's action.
void DeliverReply(CSftpContext& c, CSftpJob* job, const CSftpReply& reply);
