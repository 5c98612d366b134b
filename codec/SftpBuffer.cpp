/*
 * Keeps a byte queue in one heap block: writers add at the back, readers take from the front, and
 * ReserveFront makes room for bytes put before the rest. The live bytes are the unread ones
 * starting at offset, and offset + unread stays within capacity. The field used marks how far the
 * block has held data, which sets how much Move and Clear overwrite. A Reserve call may shift or
 * replace the block, so earlier pointers into it do not outlast the next one.
 */
#include "SftpBuffer.h"

#include <algorithm>
#include <cstring>

#include "SftpReader.h"
#include "SftpSize.h"
#include "SftpString.h"

CSftpBuffer::CSftpBuffer(const CSftpBuffer& source) { AppendBuffer(source); }

CSftpBuffer::~CSftpBuffer() { Clear(true); }

// Protocol data does not linger in freed memory: what held data is overwritten first.
void CSftpBuffer::Move(unsigned size, unsigned at) {
  // Allocated before any field changes, so a throwing new leaves the buffer as it was.
  unsigned char* block = new unsigned char[size];
  if (unread) std::memcpy(block + at, storage + offset, unread);
  if (storage != nullptr) std::memset(storage, 0x2A, used);
  delete[] storage;
  storage = block;
  capacity = size;
  offset = at;
  used = at + unread;
}

unsigned char* CSftpBuffer::ReserveBack(unsigned n) {
  if (capacity - offset - unread >= n) {
    unsigned char* at = storage + offset + unread;
    unread += n;
    used = std::max(used, offset + unread);
    return at;
  }
  // Reclaim the consumed room in front before growing.
  if (offset != 0) {
    // With capacity 100, offset 60 and unread 30, a request for 20 finds 10 bytes free at the
    // back; shifting down leaves 70, and no new block is needed.
    std::memmove(storage, storage + offset, unread);
    offset = 0;
  }
  const unsigned needed = AddSizes(unread, n);
  // Some room beyond, where the 32-bit count has it.
  if (capacity < needed) Move(needed + std::min(1024u, ~0u - needed), 0);
  unsigned char* at = storage + unread;
  unread += n;
  used = std::max(used, unread);
  return at;
}

unsigned char* CSftpBuffer::Append(const void* bytes, unsigned n) {
  unsigned char* at = ReserveBack(n);
  if (n) std::memcpy(at, bytes, n);
  return at;
}

void CSftpBuffer::AppendText(const char* text) {
  Append(text, Size32(std::strlen(text)));
}

void CSftpBuffer::AppendBuffer(const CSftpBuffer& other) {
  // Growing may free the block that GetData() points into, so appending a buffer to itself goes
  // through a copy.
  if (&other == this) {
    CSftpBuffer copy(other);
    AppendBuffer(copy);
    return;
  }
  Append(other.GetData(), other.GetLength());
}

unsigned char* CSftpBuffer::ReserveFront(unsigned n) {
  if (offset >= n) {
    offset -= n;
    unread += n;
    return storage + offset;
  }
  const unsigned size = AddSizes(unread, n);
  if (capacity < size) {
    Move(size, n);
  } else {
    // The ranges may overlap, hence memmove. With offset 2, unread 10 and n 4, the data moves from
    // 2 to 4, and the caller fills the first four bytes.
    std::memmove(storage + n, storage + offset, unread);
  }
  offset = 0;
  unread += n;
  used = std::max(used, unread);
  return storage;
}

unsigned CSftpBuffer::Consume(unsigned n) {
  const unsigned m = n < unread ? n : unread;
  offset += m;
  unread -= m;
  // An empty buffer starts over at the front, so the next write has the whole capacity.
  if (unread == 0) offset = 0;
  return m;
}

unsigned CSftpBuffer::ConsumeBack(unsigned n) {
  const unsigned m = n < unread ? n : unread;
  unread -= m;
  if (unread == 0) offset = 0;
  return m;
}

unsigned CSftpBuffer::Read(void* destination, unsigned n) {
  const unsigned m = n < unread ? n : unread;
  if (m) std::memcpy(destination, storage + offset, m);
  return Consume(m);
}

void CSftpBuffer::Clear(bool release) {
  unread = 0;
  offset = 0;
  if (release && storage != nullptr) {
    // Protocol data does not linger in freed memory.
    std::memset(storage, 0x2A, used);
    delete[] storage;
    storage = nullptr;
    capacity = 0;
    used = 0;
  }
}

unsigned char CSftpBuffer::GetByte() {
  unsigned char value = 0;
  Read(&value, 1);
  return value;
}

unsigned CSftpBuffer::GetUint32() {
  CSftpReader r(GetData(), unread);
  const unsigned value = r.Uint32();
  // With fewer than four bytes left the reader takes nothing, so this consumes 0 and the value is
  // 0.
  Consume(unread - r.Left());
  return value;
}

bool CSftpBuffer::GetString(CSftpString& target) {
  CSftpReader r(GetData(), unread);
  const auto bytes = r.String();
  if (!bytes) return false;
  Consume(unread - r.Left());  // the bytes stay where they are until the next write
  AssignBytes(target, *bytes);
  return true;
}

unsigned char* CSftpBuffer::GetHandleBytes(unsigned* length) {
  const unsigned n = GetUint32();
  if (n > unread) return nullptr;
  // The caller owns the block and frees it with delete[]. The extra byte holds a closing NUL that
  // the reported length leaves out.
  unsigned char* block = new unsigned char[static_cast<size_t>(n) + 1];
  Read(block, n);
  block[n] = 0;
  if (length) *length = n;
  return block;
}

void CSftpBuffer::PutByte(unsigned char value) { *ReserveBack(1) = value; }

void CSftpBuffer::PutUint32(unsigned value) {
  unsigned char* p = ReserveBack(4);
  // Most significant byte first, as LoadUint32 reads it back: 0x01020304 goes out as 01 02 03 04.
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

void CSftpBuffer::PutUint64(unsigned long long value) {
  PutUint32(static_cast<unsigned>(value >> 32));
  PutUint32(static_cast<unsigned>(value));
}

void CSftpBuffer::PutString(const void* bytes, unsigned n) {
  PutUint32(n);
  Append(bytes, n);
}

void CSftpBuffer::PutString(const char* text) {
  PutString(text, Size32(std::strlen(text)));
}
