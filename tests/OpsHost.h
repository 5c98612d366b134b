#pragma once
// The final events of the calls that return a request handle, copied flat, and a fake host past
// the version exchange that records them beside its packets.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "Replies.h"

struct Outcome {
  int action = -1;
  int result = -1;
  void* request = nullptr;
  unsigned code = 0;
  std::string message;
  unsigned from_server = 0;
  bool has_path = false;  // CSftpRealPathEvent
  std::string path;
  bool has_attr = false;  // CSftpStatEvent
  unsigned fields = 0;
  unsigned long long size = 0, atime = 0, mtime = 0;
  unsigned permissions = 0, uid = 0, gid = 0;
  std::string owner, group;
  unsigned type = 0;
  bool is_link = false, is_directory = false;
  std::vector<unsigned long long> vfs;  // CSftpStatVfsEvent's eleven figures
  std::vector<std::string> users, groups;  // CSftpUsersGroupsEvent
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{action " << o.action << ", result " << o.result << ", code " << o.code << " \""
     << o.message << "\" from server " << o.from_server;
  if (o.has_path) os << ", path \"" << o.path << "\"";
  if (o.has_attr)
    os << ", fields " << o.fields << ", size " << o.size << ", perms " << std::oct
       << o.permissions << std::dec << ", owner " << o.owner << ":" << o.group << ", type "
       << o.type << ", link " << o.is_link << ", dir " << o.is_directory;
  return os << ", " << o.users.size() << " users, " << o.groups.size() << " groups}";
}

inline Outcome CopyOutcome(const CSftpSubsystemEvent& base) {
  Outcome o;
  o.action = base.action;
  o.result = base.result;
  auto status = [&o](void* request, const CSftpStatus& s) {
    o.request = request;
    o.code = s.code;
    o.message = s.message;
    o.from_server = s.from_server;
  };
  switch (base.action) {
    case SFTP_ACTION_READ_LINK:
    case SFTP_ACTION_EXPAND_PATH: {
      const auto& e = static_cast<const CSftpRealPathEvent&>(base);
      status(e.request, e.status);
      o.has_path = e.path != nullptr;
      if (e.path) o.path = e.path;
      break;
    }
    case SFTP_ACTION_STAT: {
      const auto& e = static_cast<const CSftpStatEvent&>(base);
      status(e.request, e.status);
      o.has_attr = e.attr != nullptr;
      o.fields = e.fields;
      o.size = e.size;
      o.atime = e.atime;
      o.mtime = e.mtime;
      o.permissions = e.permissions;
      o.uid = e.uid;
      o.gid = e.gid;
      o.owner = e.owner;
      o.group = e.group;
      o.type = e.type;
      o.is_link = e.is_link;
      o.is_directory = e.is_directory;
      break;
    }
    case SFTP_ACTION_STATVFS: {
      const auto& e = static_cast<const CSftpStatVfsEvent&>(base);
      status(e.request, e.status);
      o.vfs = {e.bsize, e.frsize, e.blocks, e.bfree,  e.bavail, e.files,
               e.ffree, e.favail, e.fsid,   e.flag,   e.namemax};
      break;
    }
    case SFTP_ACTION_USERS_GROUPS: {
      const auto& e = static_cast<const CSftpUsersGroupsEvent&>(base);
      status(e.request, e.status);
      for (unsigned i = 0; i < e.user_count; ++i) o.users.emplace_back(e.user_names[i]);
      for (unsigned i = 0; i < e.group_count; ++i) o.groups.emplace_back(e.group_names[i]);
      break;
    }
    case SFTP_ACTION_SET_STAT:
    case SFTP_ACTION_SYMLINK:
    case SFTP_ACTION_HARDLINK:
    case SFTP_ACTION_POSIX_RENAME:
    case SFTP_ACTION_COPY_DATA: {
      const auto& e = static_cast<const CSftpPathEvent&>(base);
      status(e.request, e.status);
      break;
    }
    default:
      break;
  }
  return o;
}

// An engine past the version exchange, nothing recorded yet; outcomes holds the final events of
// the additions, in order.
struct OpsSession : Session {
  std::vector<Outcome> outcomes;
  explicit OpsSession(unsigned version, const Extensions& extensions = {})
      : Session(version, extensions) {
    host.answer = [this](CSftpSubsystemEvent* e) {
      if (e->action >= SFTP_ACTION_STAT) outcomes.push_back(CopyOutcome(*e));
      return static_cast<unsigned char>(1);
    };
  }
};

// Every extension OpenSSH's server announces in its version 3 VERSION.
inline Extensions OpenSshExtensions() {
  return {{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},
          {"fstatvfs@openssh.com", "2"},     {"hardlink@openssh.com", "1"},
          {"fsync@openssh.com", "1"},        {"lsetstat@openssh.com", "1"},
          {"limits@openssh.com", "1"},       {"expand-path@openssh.com", "1"},
          {"copy-data", "1"},                {"home-directory", "1"},
          {"users-groups-by-id@openssh.com", "1"}};
}

// How a reply reaches the engine: whole, one byte per call, or glued to a packet behind it (a
// STATUS for an id never issued, which must change nothing).
enum class Arrival { Whole, ByteByByte, Glued };
constexpr Arrival kArrivals[] = {Arrival::Whole, Arrival::ByteByByte, Arrival::Glued};
inline const char* Name(Arrival a) {
  return a == Arrival::Whole ? "whole" : a == Arrival::ByteByByte ? "byte by byte" : "glued";
}
inline void Deliver(CSftpSubsystem& engine, const Bytes& reply, Arrival arrival) {
  if (arrival == Arrival::Glued)
    Feed(engine, Glue({reply, Status(0xFFFFFFF0u, 0)}));
  else
    Feed(engine, reply, arrival == Arrival::Whole ? Split::Whole : Split::ByteByByte);
}

// got against want, the request handle aside; the message only where the server wrote it.
inline void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.action, want.action) << got;
  EXPECT_EQ(got.result, want.result) << got;
  EXPECT_EQ(got.code, want.code) << got;
  EXPECT_EQ(got.from_server, want.from_server) << got;
  if (want.from_server) EXPECT_EQ(got.message, want.message) << got;
  else EXPECT_FALSE(got.message.empty()) << "the engine says why: " << got;
  EXPECT_EQ(got.has_path, want.has_path) << got;
  EXPECT_EQ(got.path, want.path) << got;
  EXPECT_EQ(got.has_attr, want.has_attr) << got;
  EXPECT_EQ(got.fields, want.fields) << got;
  EXPECT_EQ(got.size, want.size) << got;
  EXPECT_EQ(got.atime, want.atime) << got;
  EXPECT_EQ(got.mtime, want.mtime) << got;
  EXPECT_EQ(got.permissions, want.permissions) << got;
  EXPECT_EQ(got.uid, want.uid) << got;
  EXPECT_EQ(got.gid, want.gid) << got;
  EXPECT_EQ(got.owner, want.owner) << got;
  EXPECT_EQ(got.group, want.group) << got;
  EXPECT_EQ(got.type, want.type) << got;
  EXPECT_EQ(got.is_link, want.is_link) << got;
  EXPECT_EQ(got.is_directory, want.is_directory) << got;
  EXPECT_EQ(got.vfs, want.vfs) << got;
  EXPECT_EQ(got.users, want.users) << got;
  EXPECT_EQ(got.groups, want.groups) << got;
}

// The outcome of a request the server answered with what was asked for, or with a STATUS.
inline Outcome Answered(SFTP_ACTION action) {
  Outcome o;
  o.action = action;
  o.result = SFTP_RESULT_OK;
  o.from_server = 1;
  return o;
}
inline Outcome Refused(SFTP_ACTION action, int result, unsigned code, std::string message = "") {
  Outcome o;
  o.action = action;
  o.result = result;
  o.code = code;
  o.message = std::move(message);
  o.from_server = 1;
  if (action == SFTP_ACTION_STATVFS) o.vfs.assign(11, 0);  // a failure tells no figure
  return o;
}
// The engine failed it: a reply cut short, of the wrong type, or one that lies.
inline Outcome Failed(SFTP_ACTION action) {
  Outcome o;
  o.action = action;
  o.result = SFTP_RESULT_FAILURE;
  o.code = SFTP_FX_FAILURE;
  if (action == SFTP_ACTION_STATVFS) o.vfs.assign(11, 0);
  return o;
}
