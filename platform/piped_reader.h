// The reading half of a piped child (platform/piped.h), the same on both
// hosts: the child's output taken in blocks and handed out as lines or as
// counted bytes. Each host reads the blocks (PipedReadBlock) and keeps a
// PipedReader in its record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/piped.h"

struct PipedReader {
  char buffer[4096];
  size_t start = 0;  // the next byte to hand out
  size_t end = 0;    // one past the last byte read
};

// Reads the next block of the child's output into `buffer`: the count, or 0
// at the end of the output or on an error. One per host.
size_t PipedReadBlock(PlatformPiped child, char* buffer, size_t size);

// As PlatformPipedReadLine and PlatformPipedRead, over `reader`.
bool PipedReaderLine(PlatformPiped child, PipedReader* reader, std::string* line);
bool PipedReaderBytes(PlatformPiped child, PipedReader* reader, char* buffer, int32_t count);
