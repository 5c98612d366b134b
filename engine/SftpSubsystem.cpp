#include "SftpSubsystem.h"

#include <algorithm>
#include <string>

#include "SftpAttrCodec.h"
#include "SftpCore.h"
#include "SftpReader.h"

namespace {
// The packet members of the interface read the incoming packet as a buffer they consume: the
// packet in view is copied into it the first time one of them asks, which the engine never does.
CSftpBuffer& LegacyPacket(CSftpContext& c) {
  if (c.packet_in_view) {
    c.in_packet.Clear(false);
    c.in_packet.Append(c.packet, c.packet_length);
    c.packet_in_view = false;
  }
  return c.in_packet;
}

// Line ends are short; a longer "newline" would make text conversion grow each chunk many times.
constexpr unsigned kMaxNewlineLength = 8;
// What a host may ask of the window: larger blocks would only make packets no server takes, and
// what reordering can make the engine hold is a window's worth of blocks.
constexpr unsigned kMostBlockSize = 16u << 20;
constexpr unsigned kMostRequests = 1024;

// Reads the uint64 answer of limits@openssh.com, in its order, into the context; a reply cut
// short tells nothing.
void TakeLimits(CSftpContext& c, CSftpReader& in) {
  unsigned long long limits[4];
  for (unsigned long long& limit : limits) limit = in.Uint64();
  if (!in.Whole()) return;
  c.max_packet_length = limits[0];
  c.max_read_length = limits[1];
  c.max_write_length = limits[2];
  c.max_open_handles = limits[3];
}

// The answer to the limits request, whatever its type, ends the version exchange.
bool AnswersLimits(CSftpContext& c, unsigned char type) {
  if (type < SSH_FXP_STATUS) return false;
  CSftpReader in = PacketReader(c);
  if (in.Uint32() != c.limits_id || !in.Whole()) return false;
  c.limits_pending = false;
  if (type == SSH_FXP_EXTENDED_REPLY) TakeLimits(c, in);
  CSftpInitVersionEvent& event = c.version_event;
  event.max_packet_length = c.max_packet_length;
  event.max_read_length = c.max_read_length;
  event.max_write_length = c.max_write_length;
  event.max_open_handles = c.max_open_handles;
  NotifyListener(c, nullptr, &event);
  return true;
}

// The final event of a request the engine ends itself, cancelled or on a broken stream.
void EndByEngine(CSftpContext& c, CSftpJob* job) { ActionOf(job->action).end(c, job); }

// The listener may cancel more from the events: those are ended in the same pass.
void EndCancelled(CSftpContext& c) {
  while (!c.cancels.empty()) {
    CSftpJob* job = c.cancels.front();
    c.cancels.erase(c.cancels.begin());
    EndByEngine(c, job);
  }
}

// Below the reply range a server sends its VERSION only, once: after the exchange any such packet
// (a second VERSION, a request, the type 0 that a reply cut short leaves to be framed next)
// means the stream is out of step, and nothing that follows can be trusted to answer anything.
// Every request ends now, failed; a version event still held for the limits fails the exchange.
// ConnectionLost marks the stream broken before this runs.
// A lost connection ends the stream the same way, for the host to say so.
void BreakStream(CSftpContext& c, unsigned code, const std::string& reason) {
  c.broken = true;
  if (c.limits_pending) {
    c.limits_pending = false;
    c.version_event.result = SFTP_RESULT_VERSION_FAILED;
    NotifyListener(c, nullptr, &c.version_event);
  }
  for (CSftpJobNode* node = c.jobs; node != nullptr; node = node->next) {
    CSftpJob* job = node->job;
    // A cancelled request keeps its reason.
    if (std::find(c.cancels.begin(), c.cancels.end(), job) == c.cancels.end())
      KeepEngineStatus(job, code, reason.c_str());
  }
  // The listener may start requests from the events; they are refused, and end at once.
  while (c.jobs != nullptr) EndByEngine(c, c.jobs->job);
}

void EndLost(CSftpContext& c) {
  c.lost_pending = false;
  EndCancelled(c);
  BreakStream(c, SFTP_FX_CONNECTION_LOST, "the connection to the server was lost");
}
}  // namespace

CSftpJob* FindJob(const CSftpContext& c, const void* request) {
  if (request == nullptr) return nullptr;
  for (CSftpJobNode* node = c.jobs; node != nullptr; node = node->next)
    if (node->job == request) return node->job;
  return nullptr;
}

CSftpSubsystem::CSftpSubsystem(CSftpSubsystemListener* listener)
    : utf8(0), context(new CSftpContext(listener)) {}

CSftpSubsystem::~CSftpSubsystem() { delete context; }

void CSftpSubsystem::InitVersionExchange(int ask_for_version_3) {
  // The server's next packet could not be found on a broken stream.
  if (context->broken) return;
  context->version_received = false;
  context->extensions.clear();
  context->limits_pending = false;
  context->max_packet_length = context->max_read_length = 0;
  context->max_write_length = context->max_open_handles = 0;
  context->asked_version = ask_for_version_3 == 0 ? 4 : 3;
  packet_start(SSH_FXP_INIT);
  packet_put_uint32(context->asked_version);
  packet_send();
}

// Each unit of the stream, a length field or a packet body, is handled where it lies in the
// caller's bytes when it is whole there; only a unit cut by the end of a call is gathered in
// c.partial, and only up to its own end, so that no byte is copied more than once.
unsigned char CSftpSubsystem::InputData(const unsigned char* data, unsigned int length) {
  CSftpContext& c = *context;
  if (c.lost_pending) EndLost(c);
  if (c.broken) return 0;
  EndCancelled(c);
  // A whole length field or packet body; false when the version exchange failed or the stream
  // broke.
  const auto take_unit = [this, &c](const unsigned char* unit) {
    if (c.awaiting_length) {
      c.expected_length = LoadUint32(unit);
      c.awaiting_length = false;
      if (c.expected_length > c.max_in_packet) {
        CSftpSubsystemEvent event(SFTP_ACTION_PACKET_TOO_LARGE);
        event.result = SFTP_RESULT_PACKET_TOO_LARGE;
        NotifyListener(c, nullptr, &event);
        c.skip_length = c.expected_length;
        c.expected_length = 4;
        c.awaiting_length = true;
      }
      return true;
    }
    // A body of no bytes has type 0, which no reply has.
    const unsigned char type = c.expected_length != 0 ? unit[0] : 0;
    c.packet = unit + (c.expected_length != 0 ? 1 : 0);
    c.packet_length = c.expected_length != 0 ? c.expected_length - 1 : 0;
    c.packet_in_view = true;
    c.in_packet.Clear(false);
    const bool go_on = OnPacketReceived(type) != 0;
    c.packet_in_view = false;
    c.packet = nullptr;
    c.packet_length = 0;
    c.expected_length = 4;
    c.awaiting_length = true;
    return go_on;
  };
  const unsigned char* p = data;
  unsigned left = length;
  for (;;) {
    if (c.skip_length != 0) {
      // The body of a rejected packet: drop it as it arrives, then frame what follows.
      const unsigned m = left < c.skip_length ? left : c.skip_length;
      p += m;
      left -= m;
      c.skip_length -= m;
      if (c.skip_length != 0) break;
    }
    if (left == 0 && c.partial.empty() && c.expected_length != 0) break;
    const unsigned char* unit = p;
    const bool gathered = !c.partial.empty() || left < c.expected_length;
    if (gathered) {
      if (c.partial.empty()) c.partial.reserve(c.expected_length);
      const unsigned take =
          std::min<unsigned>(left, c.expected_length - static_cast<unsigned>(c.partial.size()));
      c.partial.insert(c.partial.end(), p, p + take);
      p += take;
      left -= take;
      if (c.partial.size() < c.expected_length) break;
      unit = c.partial.data();
    } else {
      p += c.expected_length;
      left -= c.expected_length;
    }
    const bool go_on = take_unit(unit);
    if (gathered) c.partial.clear();
    // A loss told from this packet's events ends the requests now that the packet is done.
    if (c.lost_pending && c.host_calls == 0) EndLost(c);
    if (!go_on || c.broken) return 0;
  }
  return 1;
}

unsigned char CSftpSubsystem::OnPacketReceived(unsigned char type) {
  CSftpContext& c = *context;
  if (c.version_received) {
    if (type < SSH_FXP_STATUS) {
      BreakStream(c, SSH_FX_FAILURE,
                  "the server broke the protocol: a packet of type " + std::to_string(type));
      return 0;
    }
    if (!c.limits_pending || !AnswersLimits(c, type)) RouteReply(c, type);
    return 1;
  }
  CSftpInitVersionEvent event;
  if (type != SSH_FXP_VERSION) {
    event.result = SFTP_RESULT_VERSION_FAILED;
    NotifyListener(c, nullptr, &event);
    return 0;
  }
  CSftpReader in = PacketReader(c);
  event.version = in.Uint32();
  // The attribute layout is known for versions 3 and 4 only, and the server may not settle
  // on more than was asked for.
  if (event.version < 3 || event.version > c.asked_version) {
    event.result = SFTP_RESULT_VERSION_FAILED;
    NotifyListener(c, nullptr, &event);
    return 0;
  }
  c.version = event.version;
  bool offers_limits = false;
  // Extension pairs run to the end of the packet; an empty name ends them early. They are kept
  // byte for byte: an extension's data need not be text.
  for (;;) {
    const auto name = in.String();
    if (!name || name->empty()) break;
    const auto value = in.String();
    if (!value) break;
    c.extensions.emplace_back(*name, *value);
    if (*name == "limits@openssh.com") offers_limits = true;
    if (*name != "newline") continue;
    if (value->size() > kMaxNewlineLength) {
      event.newline_ignored = true;
      continue;
    }
    AssignBytes(c.server_newline, *value);
    event.newline = c.server_newline.GetText();
    event.newline_ignored = false;
  }
  const bool wide = c.window_block_size != 0 || c.window_requests != 0;
  if (offers_limits && wide) {
    // A wide window is sized by the server's limits: they are asked for before the exchange
    // counts as done, so that no transfer starts without them.
    c.version_received = true;
    c.version_event = event;
    c.limits_id = DrawRequestId(c);
    CSftpBuffer& out = StartPacket(c, SSH_FXP_EXTENDED);
    out.PutUint32(c.limits_id);
    out.PutString("limits@openssh.com");
    SendPacket(c);
    c.limits_pending = true;
    return 1;
  }
  // Done before the event, so that the host can start any operation from it.
  c.version_received = true;
  NotifyListener(c, nullptr, &event);
  return 1;
}

unsigned int CSftpSubsystem::GetSftpVersion() { return context->version; }

unsigned char CSftpSubsystem::GetExtension(const char* name, const unsigned char** data,
                                           unsigned int* length) {
  if (name == nullptr) return 0;
  const std::string* found = FindExtension(*context, name);
  if (found == nullptr) return 0;
  if (data != nullptr) *data = reinterpret_cast<const unsigned char*>(found->data());
  if (length != nullptr) *length = static_cast<unsigned>(found->size());
  return 1;
}

unsigned int CSftpSubsystem::GetExtensionCount() {
  return static_cast<unsigned>(context->extensions.size());
}

unsigned char CSftpSubsystem::GetExtensionAt(unsigned int index, const char** name,
                                             const unsigned char** data, unsigned int* length) {
  if (index >= context->extensions.size()) return 0;
  const auto& [ext_name, ext_data] = context->extensions[index];
  if (name != nullptr) *name = ext_name.c_str();
  if (data != nullptr) *data = reinterpret_cast<const unsigned char*>(ext_data.data());
  if (length != nullptr) *length = static_cast<unsigned>(ext_data.size());
  return 1;
}

int CSftpSubsystem::IsUTF8() { return (context->version >= 4 || utf8 != 0) ? 1 : 0; }

void CSftpSubsystem::SetUTF8(int value) { utf8 = value; }

void CSftpSubsystem::SetTransferWindow(unsigned int block_size, unsigned int requests) {
  context->window_block_size = block_size < kMostBlockSize ? block_size : kMostBlockSize;
  context->window_requests = requests < kMostRequests ? requests : kMostRequests;
}

unsigned char CSftpSubsystem::CancelTransfer(void* transfer) {
  CSftpJob* job = FindJob(*context, transfer);
  if (job == nullptr) return 0;
  job->cancelled = true;
  return 1;
}

// What a cancel does is the rule of the job's family: some requests end at once, their final
// event held for the next InputData or Pump, as the host may be inside an event of the very
// request it cancels; others stop as their own replies come in, closing what they opened.
unsigned char CSftpSubsystem::CancelRequest(void* request) {
  CSftpContext& c = *context;
  CSftpJob* job = FindJob(c, request);
  if (job == nullptr) return 0;
  if (job->cancelled) return 1;
  job->cancelled = true;
  ActionOf(job->action).family->cancel(c, job);
  return 1;
}

void CSftpSubsystem::Pump() {
  CSftpContext& c = *context;
  if (c.lost_pending) return EndLost(c);
  EndCancelled(c);
}

void CSftpSubsystem::ConnectionLost() {
  CSftpContext& c = *context;
  if (c.broken) return;
  // From inside a callback nothing more is sent or taken at once; the requests end on the next
  // InputData or Pump.
  c.broken = true;
  c.lost_pending = true;
  if (c.host_calls == 0) EndLost(c);
}

// The packet members of the interface, lenient as hosts know them (a read that lacks bytes
// yields 0 or false), on top of the engine's own reader and writer.

void CSftpSubsystem::packet_start(unsigned char type) { StartPacket(*context, type); }

void CSftpSubsystem::packet_send() { SendPacket(*context); }

unsigned char CSftpSubsystem::packet_get_byte() { return LegacyPacket(*context).GetByte(); }

unsigned int CSftpSubsystem::packet_get_uint32() { return LegacyPacket(*context).GetUint32(); }

unsigned long long CSftpSubsystem::packet_get_uint64() {
  const unsigned long long high = packet_get_uint32();
  return (high << 32) | packet_get_uint32();
}

bool CSftpSubsystem::packet_get_string(CSftpString& target) {
  return LegacyPacket(*context).GetString(target);
}

bool CSftpSubsystem::packet_get_name_string(CSftpString& target) {
  return LegacyPacket(*context).GetString(target);
}

void CSftpSubsystem::packet_get_handle(CSftpHandle& handle) {
  unsigned length = 0;
  unsigned char* block = LegacyPacket(*context).GetHandleBytes(&length);
  handle.Adopt(block, length);
}

const unsigned char* CSftpSubsystem::packet_get_data_ptr(unsigned* length) {
  return packet_get_data_ptr_from_buffer(&LegacyPacket(*context), length);
}

const unsigned char* CSftpSubsystem::packet_get_data_ptr_from_buffer(CSftpBuffer* buffer,
                                                                     unsigned* length) {
  unsigned n = buffer->GetUint32();
  if (n > buffer->GetLength()) n = buffer->GetLength();
  *length = n;
  return buffer->GetData();
}

void CSftpSubsystem::packet_get_attr(CSftpAttr& attr) {
  CSftpBuffer& in = LegacyPacket(*context);
  CSftpReader reader(in.GetData(), in.GetLength());
  DecodeAttr(reader, context->version, attr);
  in.Consume(in.GetLength() - reader.Left());
}

void CSftpSubsystem::packet_put_byte(unsigned char value) { context->out_packet.PutByte(value); }

void CSftpSubsystem::packet_put_uint32(unsigned int value) {
  context->out_packet.PutUint32(value);
}

void CSftpSubsystem::packet_put_uint64(unsigned long long value) {
  context->out_packet.PutUint64(value);
}

void CSftpSubsystem::packet_put_string(const char* text) { context->out_packet.PutString(text); }

void CSftpSubsystem::packet_put_string(const unsigned char* bytes, unsigned int length) {
  context->out_packet.PutString(bytes, length);
}

void CSftpSubsystem::packet_put_name_string(const char* text) {
  context->out_packet.PutString(text);
}

void CSftpSubsystem::packet_put_handle(const CSftpHandle& handle) {
  PutHandle(context->out_packet, handle);
}

void CSftpSubsystem::packet_put_attr(const CSftpAttr& attr) {
  EncodeAttr(context->out_packet, context->version, attr);
}

unsigned char CSftpSubsystem::ParsingUID(CSftpString& owner, CSftpString& group,
                                         CSftpString longname) {
  return OwnerFromLongName(longname.GetText(), owner, group) ? 1 : 0;
}
