#include "SftpCore.h"

#include <algorithm>
#include <cstring>
#include <string>

unsigned DrawRequestId(CSftpContext& c) { return c.next_request_id++; }

const std::string* FindExtension(const CSftpContext& c, std::string_view name) {
  for (const auto& extension : c.extensions)
    if (extension.first == name) return &extension.second;
  return nullptr;
}

// The length field's room comes first, so that a large packet is not moved to make it.
CSftpBuffer& StartPacket(CSftpContext& c, unsigned char type) {
  c.out_packet.Clear(true);
  c.out_packet.ReserveBack(4);
  c.out_packet.PutByte(type);
  return c.out_packet;
}

void SendBuilt(CSftpContext& c, unsigned char* packet, unsigned length) {
  const unsigned body = length - 4;
  packet[0] = static_cast<unsigned char>(body >> 24);
  packet[1] = static_cast<unsigned char>(body >> 16);
  packet[2] = static_cast<unsigned char>(body >> 8);
  packet[3] = static_cast<unsigned char>(body);
  ++c.host_calls;
  c.listener->OutputData(packet, length);
  --c.host_calls;
}

void SendPacket(CSftpContext& c) {
  CSftpBuffer& out = c.out_packet;
  SendBuilt(c, out.GetData(), out.GetLength());
  out.Clear(true);
}

unsigned long long PacketLimit(const CSftpContext& c) {
  return c.max_packet_length != 0 ? c.max_packet_length : kMaxPacketLength + 4ull;
}

bool Usable(const CSftpContext& c, const char* text) {
  const auto most = static_cast<std::size_t>(std::min<unsigned long long>(PacketLimit(c), ~0u));
  return text != nullptr && strnlen(text, most + 1) <= most;
}

void SendAndEnter(CSftpContext& c, CSftpJob* job, unsigned id, SFTP_JOB_STATE state,
                  unsigned char type) {
  // A server drops the connection for a packet above its limit (OpenSSH's does), and a broken
  // stream answers nothing: the call fails instead.
  if (job->state == 0 && (c.broken || c.out_packet.GetLength() > PacketLimit(c))) {
    c.out_packet.Clear(true);
    return;
  }
  SendPacket(c);
  job->state = state;
  AddRequest(c.requests, id, job, type);
}

CSftpJob* Started(CSftpContext& c, CSftpJob* job) {
  if (job->outstanding != 0) return job;
  FinishJob(&c, job);
  return nullptr;
}

void SendClose(CSftpContext& c, CSftpJob* job, unsigned id, unsigned status) {
  job->status = status;
  SendRequest(c, job, SSH_FXP_CLOSE, id, SFTP_JOB_CLOSING,
              [job](CSftpBuffer& out) { PutHandle(out, job->handle); });
}

void KeepStatus(CSftpJob* job, const CSftpReply& reply) {
  if (!reply.from_server)
    return KeepEngineStatus(job, reply.code, std::string(reply.message).c_str());
  job->status = reply.code;
  job->status_from_server = true;
  job->status_message.Assign(std::string(reply.message).c_str());  // cut at a NUL byte
  job->status_language.Assign(std::string(reply.language).c_str());
}

void KeepEngineStatus(CSftpJob* job, unsigned code, const char* reason) {
  job->status = code;
  job->status_from_server = false;
  job->status_message.Assign(reason);
  job->status_language.Assign("en");
}

void KeepAnswer(CSftpJob* job) {
  job->status = SSH_FX_OK;
  job->status_from_server = true;
  job->status_message.Empty();
  job->status_language.Empty();
}

void FillStatus(const CSftpJob* job, CSftpStatus& status) {
  // The engine's own codes (cancelled, refused) are no SSH_FX codes: a failure the engine
  // decided reads as SSH_FX_FAILURE, its reason in the message. A connection the host lost is
  // told as the protocol's own code for it.
  const bool own_code = job->status == SSH_FX_OK || job->status == SFTP_FX_CONNECTION_LOST;
  status.code = job->status_from_server || own_code ? job->status : SSH_FX_FAILURE;
  status.message = job->status_message.GetText();
  status.language = job->status_language.GetText();
  status.from_server = job->status_from_server ? 1 : 0;
}

void FinishWith(CSftpContext& c, CSftpJob* job, CSftpSubsystemEvent& event) {
  NotifyListener(c, job, &event);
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

void KeepCancelled(CSftpJob* job) { KeepEngineStatus(job, SFTP_STATUS_CANCELLED, "cancelled"); }

void CancelAtOnce(CSftpContext& c, CSftpJob* job) {
  KeepCancelled(job);
  DropRequests(c.requests, job);
  c.cancels.push_back(job);
}

void CancelByReplies(CSftpContext&, CSftpJob*) {}

CSftpWindow WindowOf(const CSftpContext& c) {
  CSftpWindow window;
  if (c.window_block_size == 0 && c.window_requests == 0) return window;
  window.wide = true;
  if (c.window_block_size != 0) window.block = c.window_block_size;
  window.requests = c.window_requests != 0 ? c.window_requests : 64;
  return window;
}

namespace {
// Every server takes READs and WRITEs of this size; more only when it says so.
constexpr unsigned kSafeBlock = 32768;
// A server's limits do not make blocks smaller than this: a block of a few bytes would make a
// transfer crawl, and a READ answered short is read on anyway.
constexpr unsigned kLeastBlock = 64;

unsigned WithinLimits(unsigned long long wanted, unsigned long long length_limit,
                      unsigned long long packet_limit, unsigned long long fields) {
  unsigned long long block = wanted;
  if (length_limit == 0 && packet_limit == 0) block = std::min<unsigned long long>(block, kSafeBlock);
  if (length_limit != 0) block = std::min(block, length_limit);
  if (packet_limit != 0) block = std::min(block, packet_limit > fields ? packet_limit - fields : 0);
  return static_cast<unsigned>(std::max(block, std::min<unsigned long long>(wanted, kLeastBlock)));
}

// A WRITE: its length field (4), the type (1), the id (4), the handle string (4 + its length),
// the offset (8) and the data's length (4).
unsigned long long WriteFields(unsigned handle_length) { return 25ull + handle_length; }
}  // namespace

// A DATA reply: its length field (4), the type (1), the id (4) and the data's length (4).
unsigned ReadBlock(const CSftpContext& c, unsigned wanted) {
  return WithinLimits(wanted, c.max_read_length, c.max_packet_length, 13);
}

unsigned WriteBlock(const CSftpContext& c, unsigned wanted, unsigned handle_length) {
  return WithinLimits(wanted, c.max_write_length, c.max_packet_length, WriteFields(handle_length));
}

unsigned WriteRoom(const CSftpContext& c, unsigned handle_length) {
  const unsigned long long limit = std::min<unsigned long long>(PacketLimit(c), ~0u);
  const unsigned long long fields = WriteFields(handle_length);
  return fields < limit ? static_cast<unsigned>(limit - fields) : 0;
}
