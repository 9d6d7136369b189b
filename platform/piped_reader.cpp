/*
 * Hands a piped child's output out as lines or as counted bytes from one PipedReader, refilling
 * its buffer a block at a time through PipedReadBlock; both calls share its start and end, so they
 * can be mixed.
 */
#include "platform/piped_reader.h"

namespace {

// True when a byte is at hand, reading a block when none is left.
bool Ready(PlatformPiped child, PipedReader* reader) {
  if (reader->start < reader->end) return true;
  reader->start = 0;
  reader->end = PipedReadBlock(child, reader->buffer, sizeof reader->buffer);
  return reader->end > 0;
}

}  // namespace

bool PipedReaderLine(PlatformPiped child, PipedReader* reader, std::string* line) {
  line->clear();
  bool any = false;
  while (Ready(child, reader)) {
    any = true;
    char c = reader->buffer[reader->start++];
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    *line += c;
  }
  // A final line without "\n" still counts; false only when no byte came.
  return any;
}

bool PipedReaderBytes(PlatformPiped child, PipedReader* reader, char* buffer, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // Bytes taken before the output ended stay in `buffer`.
    if (!Ready(child, reader)) return false;
    buffer[i] = reader->buffer[reader->start++];
  }
  return true;
}
