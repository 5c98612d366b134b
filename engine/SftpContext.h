#pragma once
// The engine's private state.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SftpJobs.h"

class CSftpContext {
public:
  explicit CSftpContext(CSftpSubsystemListener* l) : listener(l) {}
  CSftpContext(const CSftpContext&) = delete;
  CSftpContext& operator=(const CSftpContext&) = delete;
  ~CSftpContext();  // destroys every job, node and the table; no event, no packet

  CSftpSubsystemListener* listener;
  unsigned version = 0;
  unsigned asked_version = 4;  // what the last SSH_FXP_INIT asked for
  // The host's transfer window; 0 and 0 keep the protocol's.
  unsigned window_block_size = 0;
  unsigned window_requests = 0;
  // The server's limits@openssh.com answer; 0 where it is not known.
  unsigned long long max_packet_length = 0;
  unsigned long long max_read_length = 0;
  unsigned long long max_write_length = 0;
  unsigned long long max_open_handles = 0;
  // The limits request is out under limits_id; the version event waits here for its answer.
  bool limits_pending = false;
  unsigned limits_id = 0;
  CSftpInitVersionEvent version_event;
  // The largest packet, after its length field, that is taken in: kMaxPacketLength, or more once
  // a wide window asks for larger DATA replies. It never shrinks, as READs may still be out.
  unsigned max_in_packet = kMaxPacketLength;
  unsigned next_request_id = 0;
  CSftpJobNode* jobs = nullptr;
  CSftpJobNode* job_cursor = nullptr;
  CSftpRequestTable requests;
  std::vector<std::unique_ptr<CSftpOpenFile>> files;  // every file OpenFile opened, not yet closed
  // Requests cancelled by CancelRequest whose final event is still to come, oldest first; the
  // next InputData or Pump ends them.
  std::vector<CSftpJob*> cancels;
  // The packet being handled, after its type byte: where it lies in the caller's bytes or in
  // partial, valid during its handling only. in_packet is its copy for the packet members of
  // the interface, made when one of them first reads it (packet_in_view still set).
  const unsigned char* packet = nullptr;
  unsigned packet_length = 0;
  bool packet_in_view = false;
  CSftpBuffer in_packet;
  CSftpBuffer out_packet;
  // The part of a length field or packet body that the last InputData ended inside.
  std::vector<unsigned char> partial;
  unsigned expected_length = 4;
  bool awaiting_length = true;
  bool version_received = false;
  CSftpString server_newline;
  // Every extension pair of the server's VERSION, in its order; name and data as sent.
  std::vector<std::pair<std::string, std::string>> extensions;
  // After the version exchange the server sent a packet of a type no server sends: the stream
  // is out of step. Every request has ended, and no input is taken nor request sent any more.
  bool broken = false;
  // The listener's calls under way: ConnectionLost from inside one ends the requests only once
  // the engine is out of them (lost_pending), as the jobs it is in must live on until then.
  unsigned host_calls = 0;
  bool lost_pending = false;
  // Body bytes of a rejected oversized packet still to be dropped as they arrive.
  unsigned skip_length = 0;
};
