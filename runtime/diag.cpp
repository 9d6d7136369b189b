/*
 * Keeps a diagnostics area: return-code flags plus a list of records, all allocated from one heap
 * that the area itself lives in. DiagPost sets the error or warning flag and, memory and size
 * allowing, appends a record whose message joins up to three parts. The allocation wrappers post
 * an out-of-memory diagnostic into a given area when a heap, block or list cannot be had.
 * DiagForward replays one area's records and flags into another through DiagPost and
 * DiagSetReturnCode.
 */
#include "runtime/diag.h"

#include <cstring>

// Return code -1 sets the error flag and, with state "HY001", only the out-of-memory mark: no
// record is stored.
static void PostOutOfMemory(DiagArea* area) { DiagPost(area, DIAG_STATE_OUT_OF_MEMORY, 0, -1, DIAG_MSG_OUT_OF_MEMORY); }

// The area, its list and its records all live in one 1024-byte heap; each failure path destroys
// that heap, and the failure itself is posted into `report`.
DiagArea* DiagCreate(DiagArea* report) {
  Heap heap = DiagCreateHeap(report, 1024);
  if (heap == nullptr) return nullptr;
  auto* area = static_cast<DiagArea*>(DiagAlloc(report, heap, sizeof(DiagArea)));
  if (area == nullptr) {
    DestroyHeap(heap);
    return nullptr;
  }
  // Zeroing leaves flags 0 and outOfMemory 0, which DiagReturnCode and DiagPost read as a clean
  // area.
  std::memset(area, 0, sizeof *area);
  area->heap = heap;
  area->records = DiagListCreate(report, heap);
  if (area->records == nullptr) {
    DestroyHeap(heap);
    return nullptr;
  }
  return area;
}

void DiagDestroy(DiagArea* area) {
  // The area is allocated inside its own heap, so this frees the area, its list and every record
  // at once; the pointer is dead afterwards.
  if (area != nullptr) DestroyHeap(area->heap);
}

void DiagClear(DiagArea* area) {
  if (area == nullptr) return;
  area->flags = 0;
  // The first record is taken until the list is empty; outOfMemory is left as it was, so a marked
  // area still stores no new records.
  while (auto* record = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr))) {
    ListRemove(area->records);
    FreeHeap(record->message);
    FreeHeap(record);
  }
}

SqlReturn DiagReturnCode(const DiagArea* area) {
  // Asked after every byte a request reads: a clean area answers at once.
  if (area == nullptr || area->flags == 0) return SQL_SUCCESS;
  // Flags accumulate, so one is picked by rank: ERROR|WITH_INFO (0x06) answers SQL_ERROR.
  uint8_t flags = area->flags;
  if (flags & DIAG_FLAG_INVALID_HANDLE) return SQL_INVALID_HANDLE;
  if (flags & DIAG_FLAG_ERROR) return SQL_ERROR;
  if (flags & DIAG_FLAG_NO_DATA) return SQL_NO_DATA;
  if (flags & DIAG_FLAG_NEED_DATA) return SQL_NEED_DATA;
  if (flags & DIAG_FLAG_STILL_EXECUTING) return SQL_STILL_EXECUTING;
  if (flags & DIAG_FLAG_WITH_INFO) return SQL_SUCCESS_WITH_INFO;
  return SQL_SUCCESS;
}

// Bits are only ever added here; only DiagClear resets them.
void DiagSetReturnCode(DiagArea* area, int16_t returnCode) {
  if (area == nullptr) return;
  switch (returnCode) {
    case SQL_INVALID_HANDLE:
      area->flags |= DIAG_FLAG_INVALID_HANDLE;
      break;
    case SQL_ERROR:
      area->flags |= DIAG_FLAG_ERROR;
      break;
    case SQL_STILL_EXECUTING:
      area->flags |= DIAG_FLAG_STILL_EXECUTING;
      break;
    case SQL_NEED_DATA:
      area->flags |= DIAG_FLAG_NEED_DATA;
      break;
    case SQL_NO_DATA:
      area->flags |= DIAG_FLAG_NO_DATA;
      break;
    default:
      // 0 and 1 included: a warning is raised only by posting a record.
      break;
  }
}

void DiagPost(DiagArea* area, const char* sqlState, int32_t nativeError, int16_t returnCode, const char* part1,
              const char* part2, const char* part3) {
  if (area == nullptr) return;
  // Only -1 and 1 post anything; any other return code leaves the area untouched.
  if (returnCode == SQL_ERROR) {
    area->flags |= DIAG_FLAG_ERROR;
  } else if (returnCode == SQL_SUCCESS_WITH_INFO) {
    area->flags |= DIAG_FLAG_WITH_INFO;
  } else {
    return;
  }
  if (sqlState == nullptr) sqlState = "";
  // Out of memory shows as the error code alone: posting more would need memory.
  if (std::strcmp(sqlState, DIAG_STATE_OUT_OF_MEMORY) == 0) {
    area->outOfMemory = -1;
    return;
  }
  // Once marked, later posts still raise their flag above but store no record.
  if (area->outOfMemory != 0) return;

  const char* parts[3] = {part1, part2, part3};
  size_t lengths[3] = {0, 0, 0};
  size_t length = 0;
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != nullptr) lengths[i] = std::strlen(parts[i]);
    length += lengths[i];
  }
  // A message longer than DIAG_MESSAGE_MAX drops the record, yet the flag set above stays.
  if (length > static_cast<size_t>(DIAG_MESSAGE_MAX)) return;

  auto* record = static_cast<DiagRecord*>(AllocHeap(area->heap, sizeof(DiagRecord)));
  if (record == nullptr) return;
  auto* message = static_cast<char*>(AllocHeap(area->heap, static_cast<uint32_t>(length + 1)));
  if (message == nullptr) {
    FreeHeap(record);
    return;
  }
  // Null or empty parts are skipped: "ab", null, "c" gives "abc", in a 4-byte block.
  char* end = message;
  for (int i = 0; i < 3; ++i) {
    if (lengths[i] == 0) continue;
    std::memcpy(end, parts[i], lengths[i]);
    end += lengths[i];
  }
  *end = '\0';

  record->returnCode = returnCode;
  // A state is five characters; a longer one is cut to its first five.
  size_t stateLength = std::strlen(sqlState);
  if (stateLength > 5) stateLength = 5;
  // The 6-byte field is zeroed first, so even a 5-character state ends in NUL.
  std::memset(record->sqlState, 0, sizeof record->sqlState);
  std::memcpy(record->sqlState, sqlState, stateLength);
  record->nativeError = nativeError;
  record->message = message;

  // A failed insert frees both blocks, so the area keeps only records that are in its list.
  if (ListInsert(area->records, LIST_APPEND, record) == 0) {
    FreeHeap(message);
    FreeHeap(record);
  }
}

Heap DiagCreateHeap(DiagArea* area, uint32_t size) {
  Heap heap = CreateHeap(size);
  if (heap == nullptr) PostOutOfMemory(area);
  return heap;
}

void DiagDestroyHeap(Heap heap) { DestroyHeap(heap); }

// Sizes are limited to uint16_t, at most 65535 bytes.
void* DiagAlloc(DiagArea* area, Heap heap, uint16_t size) {
  void* block = AllocHeap(heap, size);
  if (block == nullptr) PostOutOfMemory(area);
  return block;
}

void DiagFree(void* block) { FreeHeap(block); }

NodeList* DiagListCreate(DiagArea* area, Heap heap) {
  NodeList* list = ListCreate(heap);
  if (list == nullptr) PostOutOfMemory(area);
  return list;
}

void DiagListDestroy(NodeList* list) { ListDestroy(list); }

// ListInsert returns nonzero on success; a null list counts as success with nothing stored.
int DiagListAppend(DiagArea* area, NodeList* list, void* item) {
  if (list == nullptr) return 0;
  if (ListInsert(list, LIST_APPEND, item) != 0) return 0;
  PostOutOfMemory(area);
  return -1;
}

void DiagForward(const DiagArea* from, DiagArea* to) {
  if (from == nullptr || to == nullptr) return;
  // Records are reposted oldest first; each record's message goes in as its single part.
  for (ListNode* node = from->records != nullptr ? from->records->first : nullptr; node != nullptr; node = node->next) {
    auto* record = static_cast<const DiagRecord*>(node->data);
    DiagPost(to, record->sqlState, record->nativeError, record->returnCode, record->message);
  }
  if (from->outOfMemory != 0) DiagPost(to, DIAG_STATE_OUT_OF_MEMORY, 0, SQL_ERROR, DIAG_MSG_OUT_OF_MEMORY);
  // Only the highest-ranked flag of `from` passes, and code 1 is ignored there: `to` gets its
  // warning flag from the reposted records.
  DiagSetReturnCode(to, DiagReturnCode(from));
}
