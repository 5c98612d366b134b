#include "SftpJobs.h"

#include <cstring>

#include "SftpContext.h"

CSftpJob::CSftpJob(SFTP_ACTION a, const char* p, const char* p2)
    : action(a), path(p), path2(p2) {}

CSftpJob::~CSftpJob() {
  while (pending_names != nullptr) {
    CSftpNameNode* next = pending_names->next;
    delete pending_names;
    pending_names = next;
  }
}

CSftpJob* CreateJob(CSftpContext* context, SFTP_ACTION action, const char* path,
                    const char* path2) {
  std::unique_ptr<CSftpJob> job(new CSftpJob(action, path, path2));
  context->jobs = new CSftpJobNode{job.get(), context->jobs};
  return job.release();
}

bool AddRequest(CSftpRequestTable& table, unsigned id, CSftpJob* job) {
  if (table.capacity <= table.used) {
    // Grow by 7 entries; existing entries keep their indexes.
    const unsigned capacity = table.capacity + 7;
    CSftpRequestEntry* entries = new CSftpRequestEntry[capacity]();
    if (table.capacity) std::memcpy(entries, table.entries, table.capacity * sizeof *entries);
    delete[] table.entries;
    table.entries = entries;
    table.capacity = capacity;
  }
  for (unsigned i = 0; i < table.capacity; ++i) {
    CSftpRequestEntry& entry = table.entries[i];
    if (entry.job == nullptr) {
      entry.id = id;
      entry.job = job;
      ++job->outstanding;
      ++table.used;
      return true;
    }
  }
  return false;
}

void FinishJob(CSftpContext* context, CSftpJob* job) {
  CSftpRequestTable& table = context->requests;
  for (unsigned i = 0; table.used != 0 && i < table.capacity; ++i) {
    if (table.entries[i].job == job) {
      table.entries[i] = CSftpRequestEntry{0, nullptr};
      --table.used;
    }
  }
  for (CSftpJobNode** link = &context->jobs; *link != nullptr; link = &(*link)->next) {
    CSftpJobNode* node = *link;
    if (node->job != job) continue;
    *link = node->next;
    if (context->job_cursor == node) context->job_cursor = node->next;
    delete node;
    break;
  }
  delete job;
}

CSftpContext::~CSftpContext() {
  for (CSftpJobNode* node = jobs; node != nullptr; node = node->next) delete node->job;
  server_newline.Empty();
  raw_input.Clear(true);
  out_packet.Clear(true);
  in_packet.Clear(true);
  delete[] requests.entries;
  while (jobs != nullptr) {
    CSftpJobNode* next = jobs->next;
    delete jobs;
    jobs = next;
  }
}
