/*
 * Holds a NUL-terminated text in one heap block the object owns; allocated counts the block's
 * bytes, terminator included. A null text means an absent one, which GetText and GetLength read as
 * empty, so comparisons do not tell it from an empty string. Assign and Append reuse the block
 * while the result fits and otherwise replace it, which leaves pointers from GetText stale. The
 * length is not stored but measured up to the first NUL at each call.
 */
#include "SftpString.h"

#include <cstring>

#include "SftpSize.h"

CSftpString::CSftpString(const char* source) { Assign(source); }

CSftpString::CSftpString(const CSftpString& source) {
  // A copy always owns a block, even of an absent text.
  const char* from = source.GetText();
  Allocate(AddSizes(Size32(std::strlen(from)), 1));
  std::strcpy(text, from);
}

CSftpString& CSftpString::operator=(const CSftpString& source) {
  if (this != &source) Assign(source);
  return *this;
}

CSftpString::~CSftpString() { Empty(); }

// The new block is obtained before the old one is freed, so a failed allocation leaves the text as
// it was. Its bytes are unset until the caller fills them.
void CSftpString::Allocate(unsigned size) {
  char* block = new char[size];
  delete[] text;
  text = block;
  allocated = size;
}

void CSftpString::Empty() {
  delete[] text;
  text = nullptr;
  allocated = 0;
}

void CSftpString::Assign(const char* source) {
  // A null pointer keeps the current text, whereas an absent CSftpString source empties it.
  if (source == nullptr) return;
  const unsigned length = Size32(std::strlen(source));
  if (text == nullptr || allocated <= length) {
    if (text != nullptr && source >= text && source < text + allocated) {
      // Assigning a part of our own text: copy it before the block goes.
      CSftpString copy(source);
      Assign(copy.GetText());
      return;
    }
    Allocate(AddSizes(length, 1));
  }
  std::memmove(text, source, length + 1);
}

void CSftpString::Assign(const CSftpString& source) {
  if (&source == this) return;
  if (source.text != nullptr)
    Assign(source.text);
  else
    Empty();
}

void CSftpString::Append(const char* source) {
  if (text == nullptr) {
    Assign(source);
    return;
  }
  const unsigned current = GetLength();
  const unsigned n = Size32(std::strlen(source));
  const unsigned size = AddSizes(AddSizes(current, n), 1);
  if (allocated >= size) {
    std::memmove(text + current, source, n + 1);
    return;
  }
  // The old block is freed only after both copies, as source may point into it.
  char* block = new char[size];
  std::memcpy(block, text, current);
  std::memcpy(block + current, source, n + 1);
  delete[] text;
  text = block;
  allocated = size;
}

void CSftpString::Append(char c) {
  if (c == '\0') return;
  const char one[2] = {c, '\0'};
  Append(one);
}

unsigned CSftpString::GetLength() const {
  return text ? Size32(std::strlen(text)) : 0;
}

const char* CSftpString::GetText() const { return text ? text : ""; }

char* CSftpString::Reserve(unsigned n) {
  const unsigned size = AddSizes(n, 1);
  // Reserve(3) on "hello" keeps "hel", terminated by the zeroed extra byte; an absent text gives 0
  // and nothing is copied.
  const unsigned keep = GetLength() < n ? GetLength() : n;
  char* block = new char[size]();
  if (keep) std::memcpy(block, text, keep);
  delete[] text;
  text = block;
  allocated = size;
  return text;
}

char CSftpString::CharAt(unsigned index) const {
  return index < GetLength() ? text[index] : '\0';
}

void CSftpString::SetCharAt(unsigned index, char c) {
  // Writing a NUL shortens the text; the terminator itself is out of reach.
  if (index < GetLength()) text[index] = c;
}

CSftpString CSftpString::LeftPart(unsigned n) const {
  CSftpString part(*this);
  if (part.GetLength() > n) part.text[n] = '\0';
  return part;
}

CSftpString CSftpString::RightPart(unsigned n) const {
  const unsigned length = GetLength();
  // This also catches an absent text, of length 0, before the pointer arithmetic. With "hello" and
  // n = 2 the copy starts at text + 3, "lo".
  if (n >= length) return CSftpString(*this);
  return CSftpString(text + (length - n));
}

void CSftpString::ToLower() {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

void CSftpString::ToUpper() {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

unsigned char operator==(const CSftpString& a, const CSftpString& b) {
  return std::strcmp(a.GetText(), b.GetText()) == 0;
}
unsigned char operator==(const CSftpString& a, const char* b) {
  return std::strcmp(a.GetText(), b) == 0;
}
unsigned char operator==(const char* a, const CSftpString& b) {
  return std::strcmp(a, b.GetText()) == 0;
}
unsigned char operator!=(const CSftpString& a, const CSftpString& b) { return !(a == b); }
unsigned char operator!=(const CSftpString& a, const char* b) { return !(a == b); }
unsigned char operator!=(const char* a, const CSftpString& b) { return !(a == b); }
