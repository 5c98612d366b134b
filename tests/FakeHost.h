#pragma once
// A listener that records every packet and every event, and the ways to feed server bytes.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Replies.h"
#include "SftpContext.h"
#include "SftpSubsystem.h"

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A flat copy of any event record: its pointers die with the OnSftpEvent call, so the texts and
// bytes are copied out. Fields a record does not have stay at their defaults.
struct Event {
  int action = -1;
  int result = 0;
  bool finished = false;
  void* transfer = nullptr;
  unsigned version = 0;
  std::string text;  // newline, path or entry name
  bool has_text = false;  // the record's text pointer was not null
  unsigned long long size = 0;
  unsigned long long mtime = 0;
  unsigned permissions = 0;
  std::string owner;
  std::string group;
  bool is_link = false;
  bool is_directory = false;
  unsigned fields = 0;           // listing entry: SFTP_FIELD bits
  bool newline_ignored = false;  // version event
  unsigned long long limits[4] = {};  // version event: max packet, read, write, open handles
  Bytes data;  // downloaded block
  unsigned length = 0;
  unsigned raw_length = 0;
  bool has_buffer = false;
  // The additions' fields, left out of ==, which the tests of the specified events rely on.
  void* request = nullptr;
  bool has_status = false;  // the record has a status block: code, texts, from_server
  unsigned status_code = 0;
  std::string status_message;
  std::string status_language;
  unsigned from_server = 0;
  unsigned long long atime = 0;  // listing entry
  std::string longname;          // listing entry
  unsigned type = 0;             // listing entry: SSH_FILEXFER_TYPE_
  bool reply = false;            // extended: an EXTENDED_REPLY came; its bytes are in data

  bool operator==(const Event& o) const {
    return action == o.action && result == o.result && finished == o.finished &&
           transfer == o.transfer && version == o.version && text == o.text &&
           has_text == o.has_text && size == o.size && mtime == o.mtime &&
           permissions == o.permissions && owner == o.owner && group == o.group &&
           is_link == o.is_link && is_directory == o.is_directory && fields == o.fields &&
           newline_ignored == o.newline_ignored && limits[0] == o.limits[0] &&
           limits[1] == o.limits[1] && limits[2] == o.limits[2] && limits[3] == o.limits[3] &&
           data == o.data &&
           length == o.length && raw_length == o.raw_length && has_buffer == o.has_buffer;
  }
};

inline void PrintTo(const Event& e, std::ostream* os) {
  *os << "{action " << e.action << ", result " << e.result << ", finished " << e.finished
      << ", version " << e.version << ", text " << (e.has_text ? "\"" + e.text + "\"" : "null")
      << ", size " << e.size << ", perms " << std::oct << e.permissions << std::dec
      << ", owner \"" << e.owner << "\", group \"" << e.group << "\", link " << e.is_link
 << ", dir " << e.is_directory << ", fields " << e.fields << ", newline ignored "
      << e.newline_ignored << ", limits " << e.limits[0] << "/" << e.limits[1] << "/"
      << e.limits[2] << "/" << e.limits[3] << ", length " << e.length << ", raw " << e.raw_length
      << ", data " << e.data.size() << " bytes}";
}

inline Event Copy(const CSftpSubsystemEvent& base) {
  Event e;
  e.action = base.action;
  e.result = base.result;
  auto text = [&e](const char* t) {
    e.has_text = t != nullptr;
    if (t) e.text = t;
  };
  switch (base.action) {
    case SFTP_ACTION_INIT_VERSION: {
      const auto& v = static_cast<const CSftpInitVersionEvent&>(base);
      e.version = v.version;
      text(v.newline);
      e.newline_ignored = v.newline_ignored;
      e.limits[0] = v.max_packet_length;
      e.limits[1] = v.max_read_length;
      e.limits[2] = v.max_write_length;
      e.limits[3] = v.max_open_handles;
      break;
    }
    case SFTP_ACTION_REAL_PATH:
      text(static_cast<const CSftpRealPathEvent&>(base).path);
      break;
    case SFTP_ACTION_LIST_DIRECTORY: {
      const auto& l = static_cast<const CSftpListDirectoryEvent&>(base);
      e.finished = l.finished;
      text(l.name);
      if (l.name) e.text.assign(l.name, l.name_length);  // every byte, a NUL inside included
      e.size = l.size;
      e.mtime = l.mtime;
      e.permissions = l.permissions;
      if (l.owner) e.owner = l.owner;
      if (l.group) e.group = l.group;
      e.is_link = l.is_link;
      e.is_directory = l.is_directory;
      e.fields = l.fields;
      break;
    }
    case SFTP_ACTION_RECEIVE_FILE: {
      const auto& w = static_cast<const CSftpWriteFileEvent&>(base);
      e.finished = w.finished;
      e.transfer = w.transfer;
      if (w.data) e.data.assign(w.data, w.data + w.length);
      e.length = w.length;
      e.raw_length = w.raw_length;
      break;
    }
    case SFTP_ACTION_SEND_FILE:
    case SFTP_ACTION_SEND_PROGRESS: {
      const auto& r = static_cast<const CSftpReadFileEvent&>(base);
      e.finished = r.finished;
      e.transfer = r.transfer;
      e.length = r.length;
      e.has_buffer = r.buffer != nullptr;
      break;
    }
    case SFTP_ACTION_EXTENDED: {
      const auto& x = static_cast<const CSftpExtendedEvent&>(base);
      e.reply = x.reply;
      if (x.data) e.data.assign(x.data, x.data + x.length);
      e.length = x.length;
      break;
    }
    default:
      break;
  }
  if (base.action == SFTP_ACTION_LIST_DIRECTORY) {
    const auto& l = static_cast<const CSftpListDirectoryEvent&>(base);
    e.atime = l.atime;
    if (l.longname) e.longname = l.longname;
    e.type = l.type;
  }
  e.request = SftpEventRequest(&base);
  if (const CSftpStatus* status = SftpEventStatus(&base)) {
    e.has_status = true;
    e.status_code = status->code;
    e.status_message = status->message ? status->message : "(null)";
    e.status_language = status->language ? status->language : "(null)";
    e.from_server = status->from_server;
  }
  return e;
}

// The event that ends a transfer (or a new file), with its transfer handle.
inline Event TransferEnd(SFTP_ACTION action, void* transfer, int result) {
  Event e;
  e.action = action;
  e.result = result;
  e.finished = true;
  e.transfer = transfer;
  return e;
}

struct FakeHost : CSftpSubsystemListener {
  std::vector<Bytes> packets;  // each OutputData call, copied
  std::vector<Event> events;   // each event, copied
  // The host's answer to each event; by default it goes on.
  std::function<unsigned char(CSftpSubsystemEvent*)> answer = [](CSftpSubsystemEvent*) {
    return static_cast<unsigned char>(1);
  };

  void OutputData(const unsigned char* d, unsigned int n) override {
    packets.emplace_back(d, d + n);
  }
  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override {
    events.push_back(Copy(*e));
    return answer(e);
  }
  void Forget() {
    packets.clear();
    events.clear();
  }
};

// An engine whose internals the tests may look at.
struct TestEngine : CSftpSubsystem {
  explicit TestEngine(CSftpSubsystemListener* l) : CSftpSubsystem(l) {}
  CSftpContext& ctx() { return *context; }
  using CSftpSubsystem::packet_get_attr;
  using CSftpSubsystem::packet_put_attr;
  using CSftpSubsystem::ParsingUID;
  using CSftpSubsystem::packet_get_data_ptr;
  using CSftpSubsystem::packet_get_uint64;
  using CSftpSubsystem::packet_get_handle;
  using CSftpSubsystem::packet_put_handle;
  using CSftpSubsystem::packet_start;
  using CSftpSubsystem::packet_send;
  using CSftpSubsystem::packet_get_uint32;
  using CSftpSubsystem::OnFxpStatus;
  using CSftpSubsystem::OnFxpHandle;
  using CSftpSubsystem::SendWritePacket;
};

// Nothing left running: no job, and no request waiting for its reply in the request table.
inline bool Quiet(TestEngine& engine) {
  return engine.ctx().jobs == nullptr && engine.ctx().requests.used == 0;
}

// How server bytes reach the engine: all at once, or one byte per InputData call.
enum class Split { Whole, ByteByByte };
constexpr Split kSplits[] = {Split::Whole, Split::ByteByByte};
inline const char* Name(Split s) { return s == Split::Whole ? "whole" : "byte by byte"; }

inline unsigned char Feed(CSftpSubsystem& engine, const Bytes& bytes, Split split = Split::Whole) {
  if (split == Split::Whole) return engine.InputData(bytes.data(), static_cast<unsigned>(bytes.size()));
  unsigned char result = 1;
  for (unsigned char b : bytes) result = engine.InputData(&b, 1);
  return result;
}

// The engine every test drives: a fake host, the version exchange done, nothing recorded yet.
struct Session {
  FakeHost host;
  TestEngine engine{&host};
  Split split = Split::Whole;  // how Reply feeds the server's bytes

  explicit Session(unsigned version = 3, const Extensions& extensions = {},
                   Split s = Split::Whole)
      : split(s) {
    Exchange(version, extensions);
  }
  // No exchange yet, for a test that sets the engine up before it.
  struct Unstarted {};
  explicit Session(Unstarted) {}
  void Exchange(unsigned version, const Extensions& extensions = {}) {
    Feed(engine, Version(version, extensions));
    host.Forget();
  }

  CSftpContext& c() { return engine.ctx(); }
  CSftpJob* Newest() { return c().jobs ? c().jobs->job : nullptr; }  // the job started last
  void Reply(const Bytes& bytes) { Feed(engine, bytes, split); }
  bool Quiet() { return ::Quiet(engine); }
};
