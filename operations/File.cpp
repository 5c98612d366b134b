// Remote files: OPEN gives a handle that outlives the request; READ, WRITE, FSTAT, FSETSTAT,
// fsync@openssh.com and fstatvfs@openssh.com on it are requests of their own, and CLOSE ends it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Additions.h"
#include "SftpAttrCodec.h"
#include "SftpReader.h"

namespace file {
namespace {
struct FileState : CSftpOpenFile {
  std::string handle;
  bool closing = false;  // CloseFile was called: no call takes the file any more
};

struct RequestState : CSftpJobExtra {
  FileState* file = nullptr;  // OpenFile: set when the handle came
  unsigned long long offset = 0;
  unsigned length = 0;  // ReadAt: the length sent; WriteAt: the length of the call
  // A cancelled OpenFile's stand-in: silent, it closes the handle the server may still send.
  bool closer = false;
};

RequestState& StateOf(CSftpJob* job) { return static_cast<RequestState&>(*job->extra); }

constexpr unsigned kOpenFlags = SFTP_OPEN_READ | SFTP_OPEN_WRITE | SFTP_OPEN_APPEND |
                                SFTP_OPEN_CREATE | SFTP_OPEN_TRUNCATE | SFTP_OPEN_EXCLUSIVE;
// The SFTP_OPEN_FLAG bits are the pflags of version 3, which version 4 keeps (it adds TEXT,
// never sent on a handle).
static_assert(unsigned{SFTP_OPEN_READ} == SSH_FXF_READ &&
                  unsigned{SFTP_OPEN_WRITE} == SSH_FXF_WRITE &&
                  unsigned{SFTP_OPEN_CREATE} == SSH_FXF_CREAT &&
                  unsigned{SFTP_OPEN_TRUNCATE} == SSH_FXF_TRUNC,
              "open flags are pflags");

FileState* FindFile(const CSftpContext& c, const void* file) {
  if (file == nullptr) return nullptr;
  for (const auto& open : c.files)
    if (open.get() == file) return static_cast<FileState*>(open.get());
  return nullptr;
}

// The open file a call names, or null when it takes no more calls.
FileState* Usable(const CSftpContext& c, const void* file) {
  FileState* st = FindFile(c, file);
  return st != nullptr && !st->closing && Exchanged(c) ? st : nullptr;
}

void PutFileHandle(CSftpBuffer& out, const FileState& file) {
  out.PutString(file.handle.data(), static_cast<unsigned>(file.handle.size()));
}

CSftpJob* NewRequest(CSftpContext& c, SFTP_ACTION action, FileState* file) {
  CSftpJob* job = CreateJob(&c, action, nullptr, nullptr);
  auto state = std::make_unique<RequestState>();
  state->file = file;
  job->extra = std::move(state);
  return job;
}

void Forget(CSftpContext& c, FileState* file) {
  auto& files = c.files;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [file](const auto& open) { return open.get() == file; }),
              files.end());
}

// The final event of a request, with the status its job holds; data, attr and vfs are what a
// successful ReadAt, FStat or FStatVfs brought. After CloseFile's event the file is gone.
void Finish(CSftpContext& c, CSftpJob* job, const unsigned char* data = nullptr,
            unsigned length = 0, const CSftpAttr* attr = nullptr,
            const unsigned long long* vfs = nullptr) {
  const int result = StatusToResult(job->action, job->status);
  if (job->action == SFTP_ACTION_FSTAT) {
    CSftpStatEvent event;
    event.action = job->action;
    event.result = result;
    if (attr != nullptr) attributes::FillStat(event, *attr, c.version);
    return FinishWithStatus(c, job, event);
  }
  if (job->action == SFTP_ACTION_FSTATVFS) {
    CSftpStatVfsEvent event;
    event.action = job->action;
    event.result = result;
    if (vfs != nullptr) {
      unsigned long long* fields[] = {&event.bsize,  &event.frsize, &event.blocks, &event.bfree,
                                      &event.bavail, &event.files,  &event.ffree,  &event.favail,
                                      &event.fsid,   &event.flag,   &event.namemax};
      for (unsigned i = 0; i < 11; ++i) *fields[i] = vfs[i];
    }
    return FinishWithStatus(c, job, event);
  }
  const RequestState& st = StateOf(job);
  FileState* file = st.file;
  const bool closes = job->action == SFTP_ACTION_CLOSE_FILE;
  CSftpFileEvent event(job->action);
  event.result = result;
  event.file = file;
  event.offset = st.offset;
  event.data = data;
  event.length = job->action == SFTP_ACTION_WRITE_AT ? st.length : length;
  FinishWithStatus(c, job, event);
  if (closes) Forget(c, file);
}

void CloseHandle(CSftpContext& c, CSftpJob* job, unsigned id, std::string_view handle) {
  SendRequest(c, job, SSH_FXP_CLOSE, id, SFTP_JOB_CLOSING,
              [&](CSftpBuffer& out) { out.PutString(handle.data(), static_cast<unsigned>(handle.size())); });
}

void Status(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned) {
  RequestState& st = StateOf(job);
  if (st.closer) return FinishJob(&c, job);  // the OPEN failed, or the CLOSE is answered
  switch (job->action) {
    case SFTP_ACTION_OPEN_FILE:
    case SFTP_ACTION_FSTAT:
    case SFTP_ACTION_FSTATVFS:
      KeepRefusal(job, reply);  // SSH_FX_OK brings no handle, attributes or figures
      break;
    case SFTP_ACTION_READ_AT:
      // SSH_FX_EOF is the end of the file; SSH_FX_OK brings no data.
      KeepRefusal(job, reply);
      break;
    case SFTP_ACTION_WRITE_AT:
      // The first failure among the WRITEs decides; the event waits for all of them.
      if (job->status == SSH_FX_OK) KeepStatus(job, reply);
      if (job->outstanding != 0) return;
      break;
    default:
      KeepStatus(job, reply);
      break;
  }
  Finish(c, job);
}

void Handle(CSftpContext& c, CSftpJob* job, const CSftpReply& reply, unsigned id) {
  RequestState& st = StateOf(job);
  // A handle cut short names no file: nothing can be read, written or closed with it.
  const bool whole = reply.whole && !reply.handle.empty();
  if (st.closer) {
    if (!whole) return FinishJob(&c, job);
    return CloseHandle(c, job, id, reply.handle);
  }
  if (!whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's handle is cut short");
    return Finish(c, job);
  }
  auto file = std::make_unique<FileState>();
  file->handle.assign(reply.handle);
  st.file = file.get();
  c.files.push_back(std::move(file));
  KeepAnswer(job);
  Finish(c, job);
}

void Data(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  const RequestState& st = StateOf(job);
  if (!reply.whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's data is cut short");
    return Finish(c, job);
  }
  // More than asked for is no answer to this READ; none at all tells neither data nor an end.
  if (reply.data.size() > st.length || reply.data.empty()) {
    KeepEngineStatus(job, SSH_FX_FAILURE,
                     reply.data.empty() ? "the server's data holds no byte"
                                        : "the server sent more data than was asked for");
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, reinterpret_cast<const unsigned char*>(reply.data.data()),
         static_cast<unsigned>(reply.data.size()));
}

void Attrs(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  if (!reply.whole) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's attributes are cut short");
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, nullptr, 0, &reply.attrs);
}

// fstatvfs@openssh.com: eleven uint64 figures.
void Extended(CSftpContext& c, CSftpJob* job, const CSftpReply& reply) {
  CSftpReader in(reinterpret_cast<const unsigned char*>(reply.data.data()),
                 static_cast<unsigned>(reply.data.size()));
  unsigned long long values[11];
  for (unsigned long long& value : values) value = in.Uint64();
  if (!in.Whole()) {
    KeepEngineStatus(job, SSH_FX_FAILURE, "the server's figures are cut short");
    return Finish(c, job);
  }
  KeepAnswer(job);
  Finish(c, job, nullptr, 0, nullptr, values);
}

void Cancel(CSftpContext& c, CSftpJob* job) {
  if (job->action != SFTP_ACTION_OPEN_FILE || job->state != SFTP_JOB_OPENING)
    return CancelAtOnce(c, job);
  KeepCancelled(job);
  // The OPEN may still succeed: a silent stand-in takes the answer and closes the handle, so
  // that the server does not keep the file open for the rest of the session.
  CSftpJob* closer = NewRequest(c, SFTP_ACTION_OPEN_FILE, nullptr);
  StateOf(closer).closer = true;
  closer->state = SFTP_JOB_OPENING;
  closer->notify = false;
  MoveRequests(c.requests, job, closer);
  c.cancels.push_back(job);
}

// A request on an open file: send(job, id) puts its packet out.
template <typename Send>
void* Start(CSftpContext& c, SFTP_ACTION action, void* file, const Send& send) {
  FileState* st = Usable(c, file);
  if (st == nullptr) return nullptr;
  CSftpJob* job = NewRequest(c, action, st);
  send(job, *st, DrawRequestId(c));
  return Started(c, job);
}

template <typename Fields>
void* StartPlain(CSftpContext& c, SFTP_ACTION action, unsigned char type, void* file,
                 const Fields& fields) {
  return Start(c, action, file, [&](CSftpJob* job, const FileState& st, unsigned id) {
    SendRequest(c, job, type, id, SFTP_JOB_WAIT_STATUS, [&](CSftpBuffer& out) {
      PutFileHandle(out, st);
      fields(out);
    });
  });
}

void* StartExtension(CSftpContext& c, SFTP_ACTION action, const char* name,
                     unsigned char answered_by, void* file) {
  if (FindExtension(c, name) == nullptr) return nullptr;
  return Start(c, action, file, [&](CSftpJob* job, const FileState& st, unsigned id) {
    SendExtension(c, job, id, name, answered_by,
                  [&](CSftpBuffer& out) { PutFileHandle(out, st); });
  });
}
}  // namespace
}  // namespace file

const CSftpFamily kFile{file::Status, file::Handle,  IgnoreAnswer,  file::Data,
                        file::Attrs,  file::Extended, file::Cancel};

void EndFileRequest(CSftpContext& c, CSftpJob* job) { file::Finish(c, job); }

void* CSftpSubsystem::OpenFile(const char* path, unsigned int flags,
                               const CSftpStatChange* attributes) {
  CSftpContext& c = *context;
  if (!Exchanged(c) || !::Usable(c, path)) return nullptr;
  if ((flags & ~file::kOpenFlags) != 0 || (flags & (SFTP_OPEN_READ | SFTP_OPEN_WRITE)) == 0)
    return nullptr;
  CSftpAttr attr;
  if (attributes != nullptr && !attributes::ChangeAttr(*attributes, c.version, attr))
    return nullptr;
  CSftpJob* job = file::NewRequest(c, SFTP_ACTION_OPEN_FILE, nullptr);
  SendRequest(c, job, SSH_FXP_OPEN, DrawRequestId(c), SFTP_JOB_OPENING, [&](CSftpBuffer& out) {
    out.PutString(path);
    out.PutUint32(flags);
    EncodeAttr(out, c.version, attr);
  });
  return Started(c, job);
}

void* CSftpSubsystem::ReadAt(void* file, unsigned long long offset, unsigned int length) {
  CSftpContext& c = *context;
  if (length == 0) return nullptr;
  // What the server takes, and the DATA answering it through the framing.
  const unsigned block = ReadBlock(c, length);
  c.max_in_packet = std::max(c.max_in_packet, block + 9);
  return file::Start(c, SFTP_ACTION_READ_AT, file,
                     [&](CSftpJob* job, const file::FileState& st, unsigned id) {
                       file::StateOf(job).offset = offset;
                       file::StateOf(job).length = block;
                       SendRequest(c, job, SSH_FXP_READ, id, SFTP_JOB_READING,
                                   [&](CSftpBuffer& out) {
                                     file::PutFileHandle(out, st);
                                     out.PutUint64(offset);
                                     out.PutUint32(block);
                                   });
                     });
}

void* CSftpSubsystem::WriteAt(void* file, unsigned long long offset, const unsigned char* data,
                              unsigned int length) {
  CSftpContext& c = *context;
  if (data == nullptr || length == 0) return nullptr;
  return file::Start(c, SFTP_ACTION_WRITE_AT, file,
                     [&](CSftpJob* job, const file::FileState& st, unsigned id) {
                       file::StateOf(job).offset = offset;
                       file::StateOf(job).length = length;
                       const unsigned handle_length = static_cast<unsigned>(st.handle.size());
                       const unsigned block = WriteBlock(c, length, handle_length);
                       for (unsigned done = 0; done < length; id = DrawRequestId(c)) {
                         const unsigned n = std::min(block, length - done);
                         SendRequest(c, job, SSH_FXP_WRITE, id, SFTP_JOB_WRITING,
                                     [&](CSftpBuffer& out) {
                                       file::PutFileHandle(out, st);
                                       out.PutUint64(offset + done);
                                       out.PutString(data + done, n);
                                     });
                         if (job->outstanding == 0) return;  // not sent
                         done += n;
                       }
                     });
}

void* CSftpSubsystem::FStat(void* file) {
  CSftpContext& c = *context;
  return file::StartPlain(c, SFTP_ACTION_FSTAT, SSH_FXP_FSTAT, file, [&](CSftpBuffer& out) {
    if (c.version == 4) out.PutUint32(attributes::kStatFlags);
  });
}

void* CSftpSubsystem::FSetStat(void* file, const CSftpStatChange& change) {
  CSftpContext& c = *context;
  CSftpAttr attr;
  if (!attributes::ChangeAttr(change, c.version, attr)) return nullptr;
  return file::StartPlain(c, SFTP_ACTION_FSETSTAT, SSH_FXP_FSETSTAT, file,
                          [&](CSftpBuffer& out) { EncodeAttr(out, c.version, attr); });
}

void* CSftpSubsystem::FSync(void* file) {
  return file::StartExtension(*context, SFTP_ACTION_FSYNC, "fsync@openssh.com", kAnsweredByStatus,
                              file);
}

void* CSftpSubsystem::FStatVfs(void* file) {
  return file::StartExtension(*context, SFTP_ACTION_FSTATVFS, "fstatvfs@openssh.com",
                              kAnsweredByReply, file);
}

void* CSftpSubsystem::CloseFile(void* file) {
  CSftpContext& c = *context;
  file::FileState* st = file::Usable(c, file);
  if (st == nullptr) return nullptr;
  CSftpJob* close = file::NewRequest(c, SFTP_ACTION_CLOSE_FILE, st);
  file::CloseHandle(c, close, DrawRequestId(c), st->handle);
  if (Started(c, close) == nullptr) return nullptr;
  st->closing = true;
  // What is still out on the file ends before the CLOSE's answer can come, oldest first (the
  // job list has the newest first); the answers to it find no job.
  std::vector<CSftpJob*> ended;
  for (CSftpJobNode* node = c.jobs; node != nullptr; node = node->next) {
    CSftpJob* job = node->job;
    if (job != close && !job->cancelled && ActionOf(job->action).family == &kFile &&
        file::StateOf(job).file == st)
      ended.push_back(job);
  }
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
    CSftpJob* job = *it;
    job->cancelled = true;
    KeepEngineStatus(job, SSH_FX_FAILURE, "file closed");
    DropRequests(c.requests, job);
    c.cancels.push_back(job);
  }
  return close;
}
