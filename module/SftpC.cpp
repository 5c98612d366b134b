// The C interface: an engine object that is its own listener, and each event record flattened
// into one sftpe_event on the stack of the call that raised it.
#include "sftpengine.h"

#include <cstring>
#include <new>

#include "SftpSubsystem.h"

#ifndef SFTPENGINE_VERSION_TEXT
#error "SFTPENGINE_VERSION_TEXT is set by the build"
#endif

// Lets a C host drive CSftpSubsystem through plain functions and two callbacks. A function of the
// interface checks its pointers, then Enter or Start runs the core method; while that runs, the
// core can come back through OutputData with bytes or through OnSftpEvent, which flattens the
// record, calls the host and carries an upload's answer back. The three state fields tie both
// directions together: Enter counts calls and deletes, a throw marks the engine broken, and
// sftpe_free only marks it while a call is under way. An engine begins with sftpe_new and ends
// with a single sftpe_free.
struct sftpe_engine final : CSftpSubsystemListener {
  sftpe_engine(const sftpe_callbacks& callbacks, void* user)
      : callbacks(callbacks), user(user), core(this) {}

  unsigned char OnSftpEvent(CSftpSubsystemEvent* event) override;
  void OutputData(const unsigned char* data, unsigned int length) override {
    // Nothing is caught here, unlike around the event callback: a throw from the host's output
    // function goes back into the core that called.
    if (!doomed) callbacks.output(user, data, length);
  }

  // A copy, so the host's own struct need not outlive sftpe_new.
  const sftpe_callbacks callbacks;
  void* const user;
  // Built after callbacks and user but before the state fields below get their initial values, so
  // its constructor must not call the listener it is handed.
  CSftpSubsystem core;
  // Calls of this interface under way on the stack (callbacks start operations from inside).
  unsigned depth = 0;
  // Something threw inside the engine: its state is not to be trusted, every call fails.
  bool broken = false;
  // sftpe_free was called from a callback: the engine goes when the outermost call returns,
  // and until then raises nothing more.
  bool doomed = false;
};

namespace {

// Only the type changes, not the address, so a handle converts back to void* unaltered when it is
// given to CancelRequest or LimitReceive.
sftpe_request Handle(void* request) { return static_cast<sftpe_request>(request); }

// Spares the host a null test on the strings passed through here; the price is that a missing
// string and an empty one look the same.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

void FillVersion(sftpe_event& c, const CSftpInitVersionEvent& e) {
  c.u.version.version = e.version;
  c.u.version.newline = Text(e.newline);
  // Flags become exactly 0 or 1 here and in the other fillers, whatever nonzero value the engine
  // uses.
  c.u.version.newline_ignored = e.newline_ignored ? 1 : 0;
  c.u.version.max_packet_length = e.max_packet_length;
  c.u.version.max_read_length = e.max_read_length;
  c.u.version.max_write_length = e.max_write_length;
  c.u.version.max_open_handles = e.max_open_handles;
}

void FillEntry(sftpe_event& c, const CSftpListDirectoryEvent& e) {
  c.finished = e.finished ? 1 : 0;
  if (e.finished) return;
  sftpe_entry& x = c.u.entry;
  x.name = Text(e.name);
  x.name_length = e.name != nullptr ? e.name_length : 0;
  x.longname = Text(e.longname);
  x.fields = e.fields;
  x.size = e.size;
  x.mtime = e.mtime;
  x.atime = e.atime;
  x.permissions = e.permissions;
  x.owner = Text(e.owner);
  x.group = Text(e.group);
  x.is_link = e.is_link ? 1 : 0;
  x.is_directory = e.is_directory ? 1 : 0;
  x.type = e.type;
}

// There is no early return as in FillEntry: the record is copied for a failed request too, and
// finished keeps the 1 set by OnSftpEvent. The host judges by result, not by the contents.
void FillStat(sftpe_event& c, const CSftpStatEvent& e) {
  sftpe_stat_info& x = c.u.stat;
  x.fields = e.fields;
  x.size = e.size;
  x.permissions = e.permissions;
  x.atime = e.atime;
  x.mtime = e.mtime;
  x.uid = e.uid;
  x.gid = e.gid;
  x.owner = Text(e.owner);
  x.group = Text(e.group);
  x.type = e.type;
  x.is_link = e.is_link ? 1 : 0;
  x.is_directory = e.is_directory ? 1 : 0;
}

void FillStatVfs(sftpe_event& c, const CSftpStatVfsEvent& e) {
  sftpe_statvfs_info& x = c.u.statvfs;
  // Plain numbers with no conversion: sizes and counts reach the host in the units the engine
  // holds them in.
  x.bsize = e.bsize;
  x.frsize = e.frsize;
  x.blocks = e.blocks;
  x.bfree = e.bfree;
  x.bavail = e.bavail;
  x.files = e.files;
  x.ffree = e.ffree;
  x.favail = e.favail;
  x.fsid = e.fsid;
  x.flag = e.flag;
  x.namemax = e.namemax;
}

// Runs f on the engine unless it cannot take calls; an exception from inside (out of memory)
// leaves the engine broken and the call failed. The engine is deleted here when sftpe_free came
// from a callback below.
template <class R, class F>
R Enter(sftpe_engine* e, R failed, F&& f) noexcept {
  // The one gate for calls into the core. Null, broken and doomed engines all give the caller's
  // failed value, so the host cannot tell these cases apart by the result.
  if (e == nullptr || e->broken || e->doomed) return failed;
  R result = failed;
  // Raised before f runs, so that sftpe_free and sftpe_input, called from a callback inside f, see
  // a depth above 0.
  ++e->depth;
  try {
    result = f(e->core);
  } catch (...) {
    // Nothing resets this, so each later Enter on this engine fails; sftpe_free still works
    // because it does not go through Enter.
    e->broken = true;
    result = failed;
  }
  // Only the outermost call may delete, since the frames below it still use the core. Say
  // sftpe_input brings depth to 1 and its callback calls sftpe_stat: depth goes to 2 and back to
  // 1, with no delete. If the callback then calls sftpe_free, the engine is deleted when
  // sftpe_input brings depth to 0. The result is a local, so returning it touches no freed memory.
  if (--e->depth == 0 && e->doomed) delete e;
  return result;
}

template <class F>
sftpe_request Start(sftpe_engine* e, F&& f) noexcept {
  // The failed value is a null handle, so null covers both a refused call and a null returned by
  // the core.
  return Enter(e, sftpe_request{}, [&](CSftpSubsystem& core) { return Handle(f(core)); });
}

}  // namespace

// Runs inside a core method, on the stack of the Enter call that started it. The return value
// tells the core whether the host accepts the event: 1 for yes, 0 for no.
unsigned char sftpe_engine::OnSftpEvent(CSftpSubsystemEvent* event) {
  if (doomed || broken) return 0;
  sftpe_event c;
  // Clears the whole union, so kinds that fill none of it, or only part, show zeros and null
  // pointers instead of stack contents.
  std::memset(&c, 0, sizeof c);
  c.kind = event->action;
  c.result = event->result;
  c.request = Handle(SftpEventRequest(event));
  // The default suits operations answered by one event; the kinds that arrive in pieces overwrite
  // it below.
  c.finished = 1;
  // Some events may have no status; they report code 0, empty texts and from_server 0, so result
  // is what tells success from failure.
  const CSftpStatus* status = SftpEventStatus(event);
  c.status_code = status != nullptr ? status->code : 0;
  c.status_message = Text(status != nullptr ? status->message : nullptr);
  c.status_language = Text(status != nullptr ? status->language : nullptr);
  c.status_from_server = status != nullptr && status->from_server != 0 ? 1 : 0;

  CSftpReadFileEvent* send = nullptr;  // an upload's data request, answered in place
  switch (event->action) {
    case SFTP_ACTION_INIT_VERSION:
      FillVersion(c, *static_cast<CSftpInitVersionEvent*>(event));
      break;
    case SFTP_ACTION_REAL_PATH:
    case SFTP_ACTION_READ_LINK:
    case SFTP_ACTION_EXPAND_PATH:
      // The three actions share one record type. The path does not go through Text, so a null
      // stays null for the host.
      c.u.path.path = static_cast<CSftpRealPathEvent*>(event)->path;
      break;
    case SFTP_ACTION_LIST_DIRECTORY:
      FillEntry(c, *static_cast<CSftpListDirectoryEvent*>(event));
      break;
    case SFTP_ACTION_RECEIVE_FILE: {
      // The record types are named from the local side: receiving a remote file means writing
      // here, and sending one means reading here.
      const auto& w = *static_cast<CSftpWriteFileEvent*>(event);
      c.finished = w.finished ? 1 : 0;
      c.u.receive.data = w.data;
      c.u.receive.length = w.length;
      c.u.receive.raw_length = w.raw_length;
      c.u.receive.file_size_known = w.file_size_known ? 1 : 0;
      c.u.receive.file_size = w.file_size;
      break;
    }
    case SFTP_ACTION_SEND_FILE: {
      auto& r = *static_cast<CSftpReadFileEvent*>(event);
      c.finished = r.finished ? 1 : 0;
      // Only a live request with a buffer can be answered. Otherwise send stays null, and whatever
      // the host writes into u.send is dropped.
      if (!r.finished && r.buffer != nullptr) {
        send = &r;
        c.u.send.buffer = r.buffer;
        c.u.send.length = r.length;
      }
      break;
    }
    case SFTP_ACTION_SEND_PROGRESS:
      // Progress comes while the upload is still going on, so the default of 1 would wrongly tell
      // the host that it has ended. It borrows the read record but uses only its length.
      c.finished = 0;
      c.u.progress.length = static_cast<CSftpReadFileEvent*>(event)->length;
      break;
    case SFTP_ACTION_STAT:
      FillStat(c, *static_cast<CSftpStatEvent*>(event));
      break;
    case SFTP_ACTION_STATVFS:
      FillStatVfs(c, *static_cast<CSftpStatVfsEvent*>(event));
      break;
    case SFTP_ACTION_USERS_GROUPS: {
      const auto& g = *static_cast<CSftpUsersGroupsEvent*>(event);
      c.u.users_groups.user_names = g.user_names;
      // A null array always goes with a count of 0, so a host looping up to the count never
      // indexes null. The groups below and the extended data follow the same rule.
      c.u.users_groups.user_count = g.user_names != nullptr ? g.user_count : 0;
      c.u.users_groups.group_names = g.group_names;
      c.u.users_groups.group_count = g.group_names != nullptr ? g.group_count : 0;
      break;
    }
    case SFTP_ACTION_EXTENDED: {
      const auto& x = *static_cast<CSftpExtendedEvent*>(event);
      c.u.extended.reply = x.reply ? 1 : 0;
      c.u.extended.data = x.data;
      c.u.extended.length = x.data != nullptr ? x.length : 0;
      break;
    }
    default:  // the path operations and a packet too large carry nothing more
      break;
  }

  int go_on = 0;
  try {
    // c lives on this stack frame, so the host must copy what it wants to keep before its callback
    // returns.
    go_on = callbacks.event(user, &c);
  } catch (...) {
    // A C++ host's callback threw: the event counts as refused and the engine takes no more.
    broken = true;
    // Leaves before the copy back, so a half-written upload answer never reaches the engine's
    // record.
    return 0;
  }
  if (send != nullptr) {
    // The engine checks the answer as it checks a C++ host's.
    send->buffer = c.u.send.buffer;
    // Whatever the host left in the event is taken: offered 32768 bytes and filling 1000, it must
    // set length to 1000, or the record goes back with 32768.
    send->length = c.u.send.length;
    send->finished = c.finished != 0;
  }
  // The callback may have called sftpe_free, so doomed is read after it and overrides a go-ahead.
  // The object is still alive because its deletion waits for Enter.
  return go_on != 0 && !doomed ? 1 : 0;
}

extern "C" {

const char* sftpe_library_version(void) { return SFTPENGINE_VERSION_TEXT; }

sftpe_engine* sftpe_new(const sftpe_callbacks* callbacks, void* user) {
  // The one check of the two function pointers; OutputData and OnSftpEvent call them without
  // testing.
  if (callbacks == nullptr || callbacks->output == nullptr || callbacks->event == nullptr) {
    return nullptr;
  }
  // Allocation or the core's constructor may throw, and an exception must not pass into a C
  // caller.
  try {
    return new sftpe_engine(*callbacks, user);
  } catch (...) {
    return nullptr;
  }
}

void sftpe_free(sftpe_engine* engine) {
  if (engine == nullptr) return;
  if (engine->depth > 0) {
    // The host's pointer stays valid until the outermost call returns, but calls made with it in
    // the meantime fail in Enter. Freeing again inside the same callback only sets the flag again.
    engine->doomed = true;
  } else {
    delete engine;
  }
}

void sftpe_init_version(sftpe_engine* engine, int ask_version_3) {
  // The 0 only gives Enter a value to return. This function is void, so the host gets no sign of a
  // refused call; the other void functions work alike.
  Enter(engine, 0, [&](CSftpSubsystem& core) {
    core.InitVersionExchange(ask_version_3);
    return 0;
  });
}

int sftpe_input(sftpe_engine* engine, const unsigned char* data, unsigned int length) {
  // The engine is still inside the call that raised the event and uses its state afterwards.
  if (engine != nullptr && engine->depth > 0) return 0;
  // A null pointer is accepted with length 0 and goes on to the core as empty input.
  if (data == nullptr && length > 0) return 0;
  return Enter(engine, 0, [&](CSftpSubsystem& core) {
    return core.InputData(data, length) != 0 ? 1 : 0;
  });
}

unsigned int sftpe_version(sftpe_engine* engine) {
  return Enter(engine, 0u, [](CSftpSubsystem& core) { return core.GetSftpVersion(); });
}

void sftpe_set_utf8(sftpe_engine* engine, int utf8) {
  Enter(engine, 0, [&](CSftpSubsystem& core) {
    core.SetUTF8(utf8);
    return 0;
  });
}

int sftpe_is_utf8(sftpe_engine* engine) {
  return Enter(engine, 0, [](CSftpSubsystem& core) { return core.IsUTF8(); });
}

void sftpe_set_transfer_window(sftpe_engine* engine, unsigned int block_size,
                               unsigned int requests) {
  Enter(engine, 0, [&](CSftpSubsystem& core) {
    core.SetTransferWindow(block_size, requests);
    return 0;
  });
}

void sftpe_pump(sftpe_engine* engine) {
  // There is no depth test as in sftpe_input, so a call from inside a callback does reach the
  // core.
  Enter(engine, 0, [](CSftpSubsystem& core) {
    core.Pump();
    return 0;
  });
}

int sftpe_get_extension(sftpe_engine* engine, const char* name, const unsigned char** data,
                        unsigned int* length) {
  if (name == nullptr) return 0;
  // If Enter refuses the call, *data and *length keep whatever the caller had in them.
  return Enter(engine, 0, [&](CSftpSubsystem& core) {
    return core.GetExtension(name, data, length) != 0 ? 1 : 0;
  });
}

unsigned int sftpe_extension_count(sftpe_engine* engine) {
  return Enter(engine, 0u, [](CSftpSubsystem& core) { return core.GetExtensionCount(); });
}

int sftpe_extension_at(sftpe_engine* engine, unsigned int index, const char** name,
                       const unsigned char** data, unsigned int* length) {
  return Enter(engine, 0, [&](CSftpSubsystem& core) {
    // Locals take the answer first, so the caller may pass null for any part it does not want, and
    // its variables stay untouched on failure.
    const char* n = nullptr;
    const unsigned char* d = nullptr;
    unsigned int l = 0;
    if (core.GetExtensionAt(index, &n, &d, &l) == 0) return 0;
    if (name != nullptr) *name = n;
    if (data != nullptr) *data = d;
    if (length != nullptr) *length = l;
    return 1;
  });
}

const char* sftpe_status_text(unsigned int code) { return Text(SftpStatusText(code)); }

sftpe_request sftpe_realpath(sftpe_engine* engine, const char* path) {
  // Null arguments are refused before the engine is touched and give the same null handle as a
  // failed start. The operations below keep to this pattern.
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartRealPath(path); });
}

sftpe_request sftpe_mkdir(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartCreateDir(path); });
}

sftpe_request sftpe_rmdir(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartRemoveDir(path); });
}

sftpe_request sftpe_remove(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartRemoveFile(path); });
}

sftpe_request sftpe_rename(sftpe_engine* engine, const char* old_path, const char* new_path) {
  if (old_path == nullptr || new_path == nullptr) return nullptr;
  return Start(engine,
               [&](CSftpSubsystem& core) { return core.StartRenameFile(old_path, new_path); });
}

sftpe_request sftpe_chmod(sftpe_engine* engine, const char* path, unsigned int permissions) {
  if (path == nullptr) return nullptr;
  return Start(engine,
               [&](CSftpSubsystem& core) { return core.StartChangePermission(path, permissions); });
}

sftpe_request sftpe_new_file(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartNewFile(path); });
}

sftpe_request sftpe_touch_file(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StartTouchFile(path); });
}

sftpe_request sftpe_list_directory(sftpe_engine* engine, const char* path, unsigned int options) {
  if (path == nullptr) return nullptr;
  return Start(engine,
               [&](CSftpSubsystem& core) { return core.StartListDirectory(path, options); });
}

sftpe_request sftpe_receive_file(sftpe_engine* engine, const char* path,
                                 unsigned long long offset, int text, unsigned int options) {
  if (path == nullptr) return nullptr;
  const SFTP_DATATYPE type = text != 0 ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  return Start(engine, [&](CSftpSubsystem& core) {
    // An options value of 0 selects the call without options and leaves the choice to the core, so
    // a host cannot pass an explicit 0 this way.
    return options == 0 ? core.ReceiveFile(path, offset, type)
                        : core.ReceiveFile(path, offset, type, options);
  });
}

sftpe_request sftpe_receive_file_range(sftpe_engine* engine, const char* path,
                                       unsigned long long offset, unsigned long long length,
                                       unsigned int options) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) {
    // Ranges are always binary, and here options goes through as given, 0 included.
    return core.ReceiveFileRange(path, offset, length, SFTP_DATATYPE_BINARY, options);
  });
}

int sftpe_limit_receive(sftpe_engine* engine, sftpe_request request, unsigned long long end) {
  // Null is what a failed start returns, so handing that result straight on gives 0 and never
  // reaches the core. sftpe_cancel does the same.
  if (request == nullptr) return 0;
  return Enter(engine, 0,
               [&](CSftpSubsystem& core) { return core.LimitReceive(request, end) != 0 ? 1 : 0; });
}

int sftpe_hint_receive_size(sftpe_engine* engine, sftpe_request request,
                            unsigned long long size) {
  if (request == nullptr) return 0;
  return Enter(engine, 0, [&](CSftpSubsystem& core) {
    return core.HintReceiveSize(request, size) != 0 ? 1 : 0;
  });
}

sftpe_request sftpe_send_file(sftpe_engine* engine, const char* path, unsigned long long offset,
                              int text, unsigned long long time, unsigned int options) {
  if (path == nullptr) return nullptr;
  const SFTP_DATATYPE type = text != 0 ? SFTP_DATATYPE_TEXT : SFTP_DATATYPE_BINARY;
  return Start(engine, [&](CSftpSubsystem& core) {
    // With options set, time is passed even when it is 0. With options 0, a nonzero time picks the
    // four-argument call, and 0 for both picks the shortest, which gets no time at all.
    if (options != 0) return core.SendFile(path, offset, type, time, options);
    return time != 0 ? core.SendFile(path, offset, type, time) : core.SendFile(path, offset, type);
  });
}

int sftpe_cancel(sftpe_engine* engine, sftpe_request request) {
  if (request == nullptr) return 0;
  return Enter(engine, 0,
               [&](CSftpSubsystem& core) { return core.CancelRequest(request) != 0 ? 1 : 0; });
}

sftpe_request sftpe_stat(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.Stat(path); });
}

sftpe_request sftpe_lstat(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.LStat(path); });
}

sftpe_request sftpe_setstat(sftpe_engine* engine, const char* path,
                            const sftpe_stat_change* change, int link_itself) {
  if (path == nullptr || change == nullptr) return nullptr;
  CSftpStatChange c;
  c.fields = change->fields;
  c.size = change->size;
  c.permissions = change->permissions;
  c.atime = change->atime;
  c.mtime = change->mtime;
  c.uid = change->uid;
  c.gid = change->gid;
  // Owner and group are copied as pointers and not through Text, so null stays distinct from an
  // empty name. The strings remain the caller's.
  c.owner = change->owner;
  c.group = change->group;
  return Start(engine, [&](CSftpSubsystem& core) { return core.SetStat(path, c, link_itself != 0); });
}

sftpe_request sftpe_readlink(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.ReadLink(path); });
}

// The link comes first and its target second, the reverse of POSIX symlink; sftpe_hardlink uses
// the same order.
sftpe_request sftpe_symlink(sftpe_engine* engine, const char* link_path, const char* target) {
  if (link_path == nullptr || target == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.MakeSymlink(link_path, target); });
}

sftpe_request sftpe_hardlink(sftpe_engine* engine, const char* link_path, const char* target) {
  if (link_path == nullptr || target == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.MakeHardlink(link_path, target); });
}

sftpe_request sftpe_posix_rename(sftpe_engine* engine, const char* old_path,
                                 const char* new_path) {
  if (old_path == nullptr || new_path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.PosixRename(old_path, new_path); });
}

sftpe_request sftpe_statvfs(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.StatVfs(path); });
}

sftpe_request sftpe_expand_path(sftpe_engine* engine, const char* path) {
  if (path == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.ExpandPath(path); });
}

sftpe_request sftpe_home_directory(sftpe_engine* engine, const char* user) {
  if (user == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.HomeDirectory(user); });
}

sftpe_request sftpe_copy_data(sftpe_engine* engine, const char* from,
                              unsigned long long from_offset, unsigned long long length,
                              const char* to, unsigned long long to_offset) {
  // Only the paths are checked; the offsets and the length go to the core as given, a length of 0
  // included.
  if (from == nullptr || to == nullptr) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) {
    return core.CopyData(from, from_offset, length, to, to_offset);
  });
}

sftpe_request sftpe_users_groups_by_id(sftpe_engine* engine, const unsigned int* uids,
                                       unsigned int uid_count, const unsigned int* gids,
                                       unsigned int gid_count) {
  // Either list may be left out as null with count 0: two uids with a null gids and 0 pass, while
  // a null uids with count 1 is refused.
  if ((uids == nullptr && uid_count > 0) || (gids == nullptr && gid_count > 0)) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) {
    return core.UsersGroupsById(uids, uid_count, gids, gid_count);
  });
}

sftpe_request sftpe_extended(sftpe_engine* engine, const char* name, const unsigned char* data,
                             unsigned int length) {
  // The data may be null only when length is 0, which sends a request with the name and no data.
  if (name == nullptr || (data == nullptr && length > 0)) return nullptr;
  return Start(engine, [&](CSftpSubsystem& core) { return core.SendExtended(name, data, length); });
}

}  // extern "C"
