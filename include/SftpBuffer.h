#pragma once
#include "SftpExport.h"

class CSftpString;

// A growable byte queue with a read position and the protocol's big-endian encodings.
// Invariants: offset + unread <= capacity; offset is 0 whenever unread is 0.
// Reads are lenient: a read that lacks bytes yields 0 or false and consumes nothing.
class SFTPENGINE_API CSftpBuffer {
public:
  CSftpBuffer() = default;
  CSftpBuffer(const CSftpBuffer& source);  // copies the unread bytes only
  CSftpBuffer& operator=(const CSftpBuffer&) = delete;
  virtual ~CSftpBuffer();

  unsigned char* ReserveBack(unsigned n);
  unsigned char* Append(const void* bytes, unsigned n);
  void AppendText(const char* text);
  void AppendBuffer(const CSftpBuffer& other);
  unsigned char* ReserveFront(unsigned n);
  unsigned Consume(unsigned n);
  unsigned ConsumeBack(unsigned n);
  unsigned Read(void* destination, unsigned n);
  unsigned GetLength() const { return unread; }
  unsigned char* GetData() const { return storage + offset; }
  // With release the block is freed, the bytes of it that ever held data overwritten with 0x2A
  // first; without, it is kept for reuse as it is.
  void Clear(bool release);

  unsigned char GetByte();
  unsigned GetUint32();
  bool GetString(CSftpString& target);
  // A new block of L + 1 bytes (the caller owns it), or null when the declared L exceeds what
  // is left; the length field stays consumed then.
  unsigned char* GetHandleBytes(unsigned* length);

  void PutByte(unsigned char value);
  void PutUint32(unsigned value);
  void PutUint64(unsigned long long value);
  void PutString(const void* bytes, unsigned n);
  void PutString(const char* text);
  // One length-prefixed string: the bytes with every occurrence of from replaced by to, left to
  // right without overlap. data must not point into this buffer. false, with nothing appended,
  // when the result would be longer than limit bytes.
  bool PutReplaced(const unsigned char* data, const char* from, const char* to, unsigned length,
                   unsigned limit = ~0u);

  unsigned GetCapacity() const { return capacity; }
  unsigned GetOffset() const { return offset; }

private:
  unsigned char* storage = nullptr;
  unsigned unread = 0;
  unsigned offset = 0;
  unsigned capacity = 0;
  // The high-water mark: storage[0, used) is every byte of the block that has held data, all
  // that a release overwrites.
  unsigned used = 0;

  // A new block of size bytes, the unread bytes moved to at in it; the old one released.
  void Move(unsigned size, unsigned at);
};
