/*
 * Keeps the engine's jobs and the table that matches replies to them. A job enters the context's
 * list, gains a table entry for each request sent, loses it when the reply is taken, and is
 * deleted by FinishJob or with the context. The list owns the jobs; table entries and the cancel
 * queue only point at them, so they must be cleared before a job goes. Each job's outstanding
 * count has to equal its number of entries, since DropRequests skips the scan when it is 0.
 */
#include "SftpJobs.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "SftpContext.h"

CSftpJob::CSftpJob(SFTP_ACTION a, const char* p, const char* p2)
    : action(a), path(p), path2(p2) {}

CSftpJob::~CSftpJob() = default;

CSftpJob* CreateJob(CSftpContext* context, SFTP_ACTION action, const char* path,
                    const char* path2) {
  return EnterJob(context, new CSftpJob(action, path, path2));
}

CSftpJob* EnterJob(CSftpContext* context, CSftpJob* job) {
  // Holds the job while the node is allocated, so that it is freed if that throws. Afterwards the
  // list owns it and the caller's pointer is borrowed.
  std::unique_ptr<CSftpJob> owned(job);
  context->jobs = new CSftpJobNode{job, context->jobs};
  return owned.release();
}

namespace {
// The standard heap functions put the largest element in front; the reversed comparison puts the
// lowest index there.
constexpr auto kLowestFirst = std::greater<unsigned>();

// The entry must be in use, or used would be counted down wrongly. The job's outstanding count is
// left to the callers.
void ClearEntry(CSftpRequestTable& table, unsigned index) {
  CSftpRequestEntry& entry = table.entries[index];
  const unsigned id = entry.id;
  entry = CSftpRequestEntry{0, nullptr, 0};
  --table.used;
  table.free_heap.push_back(index);
  std::push_heap(table.free_heap.begin(), table.free_heap.end(), kLowestFirst);
  auto found = table.by_id.find(id);
  // When a higher duplicate was cleared, by_id still names the lowest entry and stays as it is.
  if (found == table.by_id.end() || found->second != index) return;
  table.by_id.erase(found);
  if (!table.duplicate_ids) return;
  // The cleared entry was the lowest with this id, so the next can only lie above it: with id 5 at
  // indexes 2 and 6, clearing 2 makes by_id name 6.
  for (unsigned i = index + 1; i < table.capacity; ++i) {
    if (table.entries[i].job != nullptr && table.entries[i].id == id) {
      table.by_id.emplace(id, i);
      break;
    }
  }
}
}  // namespace

void AddRequest(CSftpRequestTable& table, unsigned id, CSftpJob* job, unsigned char type) {
  if (table.capacity <= table.used) {
    // Doubling keeps the copies linear in the number of requests, even with 100 000 link
    // look-ups out at once; existing entries keep their indexes.
    const unsigned capacity = table.capacity == 0 ? 7 : table.capacity * 2;
    // The parentheses zero the new entries; a null job is what marks an entry free.
    CSftpRequestEntry* entries = new CSftpRequestEntry[capacity]();
    if (table.capacity) std::memcpy(entries, table.entries, table.capacity * sizeof *entries);
    delete[] table.entries;
    table.entries = entries;
    for (unsigned i = table.capacity; i < capacity; ++i) {
      table.free_heap.push_back(i);
      std::push_heap(table.free_heap.begin(), table.free_heap.end(), kLowestFirst);
    }
    table.capacity = capacity;
  }
  // The heap may hold indexes that were taken again since they were freed; skip them. A free
  // one remains: used < capacity.
  while (table.entries[table.free_heap.front()].job != nullptr) {
    std::pop_heap(table.free_heap.begin(), table.free_heap.end(), kLowestFirst);
    table.free_heap.pop_back();
  }
  const unsigned index = table.free_heap.front();
  std::pop_heap(table.free_heap.begin(), table.free_heap.end(), kLowestFirst);
  table.free_heap.pop_back();
  table.entries[index] = CSftpRequestEntry{id, job, type};
  ++job->outstanding;
  ++table.used;
  auto [slot, inserted] = table.by_id.emplace(id, index);
  if (!inserted) {
    table.duplicate_ids = true;
    // emplace leaves an existing id alone, so the lower index is set by hand: an id at 4 entered
    // again at 1 is now found at 1 first.
    if (index < slot->second) slot->second = index;
  }
}

CSftpJob* TakeRequest(CSftpRequestTable& table, unsigned id, unsigned char* type) {
  const auto found = table.by_id.find(id);
  if (found == table.by_id.end()) return nullptr;
  CSftpJob* job = table.entries[found->second].job;
  if (type != nullptr) *type = table.entries[found->second].type;
  // Job and type are read before this wipes the entry. The index goes by value, as the call may
  // erase the map node that found refers to.
  ClearEntry(table, found->second);
  --job->outstanding;
  return job;
}

void DropRequests(CSftpRequestTable& table, CSftpJob* job) {
  if (job->outstanding == 0) return;  // it has no entry: no scan of the table
  for (unsigned i = 0; table.used != 0 && i < table.capacity; ++i)
    if (table.entries[i].job == job) ClearEntry(table, i);
  job->outstanding = 0;
}

// Indexes and ids stay put, so by_id and used need no change. The two jobs must differ, or the
// shared count would end at 0.
void MoveRequests(CSftpRequestTable& table, CSftpJob* from, CSftpJob* to) {
  for (unsigned i = 0; i < table.capacity; ++i)
    if (table.entries[i].job == from) table.entries[i].job = to;
  to->outstanding += from->outstanding;
  from->outstanding = 0;
}

void FinishJob(CSftpContext* context, CSftpJob* job) {
  DropRequests(context->requests, job);
  auto& cancels = context->cancels;
  cancels.erase(std::remove(cancels.begin(), cancels.end(), job), cancels.end());
  // Walking the links rather than the nodes lets the head be removed like any other node.
  for (CSftpJobNode** link = &context->jobs; *link != nullptr; link = &(*link)->next) {
    CSftpJobNode* node = *link;
    if (node->job != job) continue;
    *link = node->next;
    // Moves a walk of the list that stands on this node to the next one before the node is freed.
    if (context->job_cursor == node) context->job_cursor = node->next;
    delete node;
    break;
  }
  delete job;
}

CSftpContext::~CSftpContext() {
  for (CSftpJobNode* node = jobs; node != nullptr; node = node->next) delete node->job;
  server_newline.Empty();
  out_packet.Clear(true);
  in_packet.Clear(true);
  // Protocol data does not linger in freed memory, as CSftpBuffer ensures for its blocks.
  partial.resize(partial.capacity());
  // InputData only clears partial between packets, which leaves old bytes in its storage; grown to
  // capacity, the vector lets the fill reach them all.
  std::fill(partial.begin(), partial.end(), static_cast<unsigned char>(0x2A));
  delete[] requests.entries;
  while (jobs != nullptr) {
    CSftpJobNode* next = jobs->next;
    delete jobs;
    jobs = next;
  }
}
