#pragma once
#include "SftpExport.h"

// An owned NUL-terminated narrow string. A string without a block reads as "".
// The allocated size is kept beside the pointer so that Assign and Append can reuse the block.
class SFTPENGINE_API CSftpString {
public:
  CSftpString() = default;
  CSftpString(const char* source);  // NOLINT: implicit, as the engine passes texts around freely
  CSftpString(const CSftpString& source);
  CSftpString& operator=(const CSftpString& source);
  ~CSftpString();

  void Empty();
  void Assign(const char* source);  // null leaves the string unchanged
  void Assign(const CSftpString& source);
  void Append(const char* source);  // source must not be null
  void Append(char c);              // '\0' appends nothing

  unsigned GetLength() const;
  const char* GetText() const;      // never null
  char* GetRawText() { return text; }
  // A new zero-filled block of n + 1 bytes holding the first min(n, length) bytes of the old text.
  char* Reserve(unsigned n);

  char CharAt(unsigned index) const;
  void SetCharAt(unsigned index, char c);
  CSftpString LeftPart(unsigned n) const;
  CSftpString RightPart(unsigned n) const;
  void ToLower();
  void ToUpper();

private:
  void Allocate(unsigned size);  // replaces the block with a new one of size bytes

  char* text = nullptr;
  unsigned allocated = 0;  // size of the block at text, 0 without one
};

SFTPENGINE_API unsigned char operator==(const CSftpString& a, const CSftpString& b);
SFTPENGINE_API unsigned char operator==(const CSftpString& a, const char* b);
SFTPENGINE_API unsigned char operator==(const char* a, const CSftpString& b);
SFTPENGINE_API unsigned char operator!=(const CSftpString& a, const CSftpString& b);
SFTPENGINE_API unsigned char operator!=(const CSftpString& a, const char* b);
SFTPENGINE_API unsigned char operator!=(const char* a, const CSftpString& b);
