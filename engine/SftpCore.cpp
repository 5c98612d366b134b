#include "SftpCore.h"

#include <cstring>

unsigned DrawRequestId(CSftpContext& c) { return c.next_request_id++; }

CSftpBuffer& StartPacket(CSftpContext& c, unsigned char type) {
  c.out_packet.Clear(true);
  c.out_packet.PutByte(type);
  return c.out_packet;
}

void SendPacket(CSftpContext& c) {
  CSftpBuffer& out = c.out_packet;
  const unsigned length = out.GetLength();
  unsigned char* front = out.ReserveFront(4);
  front[0] = static_cast<unsigned char>(length >> 24);
  front[1] = static_cast<unsigned char>(length >> 16);
  front[2] = static_cast<unsigned char>(length >> 8);
  front[3] = static_cast<unsigned char>(length);
  c.listener->OutputData(out.GetData(), out.GetLength());
  out.Clear(true);
}

void SendClose(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status) {
  job->status = status;
  SendRequest(c, job, SSH_FXP_CLOSE, id, SFTP_JOB_CLOSING,
              [job](CSftpBuffer& out) { PutHandle(out, job->handle); });
}

void FinishWith(CSftpContext& c, CSftpJob* job, CSftpSubsystemEvent& event) {
  NotifyListener(c.listener, job, &event);
  FinishJob(&c, job);
}

void KeepHandle(CSftpJob* job, std::string_view bytes) {
  const unsigned length = static_cast<unsigned>(bytes.size());
  unsigned char* block = new unsigned char[length + 1];
  if (length != 0) std::memcpy(block, bytes.data(), length);
  block[length] = 0;
  job->handle.Adopt(block, length);
}

void IgnoreAnswer(CSftpContext&, CSftpJob*, const CSftpReply&, unsigned) {}
void IgnoreReply(CSftpContext&, CSftpJob*, const CSftpReply&) {}
