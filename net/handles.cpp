/*
 * Keeps a table of 500 fixed-size slots in one reference-counted block of process memory,
 * allocated when it is first needed. The block and the count are guarded by a platform mutex, and
 * the `lifecycle` lock orders creating and destroying them. HandleTableAttach must run before any
 * other call. It creates the mutex and the block, counts the attachment and publishes `slots`,
 * which HandleAlloc, HandleFree and the look-ups read atomically. A handle maps to slot `handle -
 * 1` at a stride of HandleSlotSize, and ValidSlot makes the sequence, range and in-use checks that
 * every look-up shares. The last HandleTableDetach unpublishes `slots`, frees the block and closes
 * the mutex.
 */
#include "net/handles.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "net/syserr.h"
#include "platform/memory.h"

// Stops the build if the shared header alone cannot fit in NET_HANDLE_CONTENTS_SIZE bytes of
// contents.
static_assert(HandleRecordFits<HandleHeader>(NET_HANDLE_CONTENTS_SIZE));

size_t HandleSlotSize(const HandleTable* table) {
  // Rounds the contents up to a multiple of HANDLE_CONTENTS_ALIGN so that every slot's contents
  // stay 8-byte aligned: 32 stays 32 and 30 becomes 32. Adding HANDLE_CONTENTS_OFFSET (a 4-byte
  // header rounded up to 8) gives the net layer a 40-byte stride.
  size_t contents = (table->contentsSize + HANDLE_CONTENTS_ALIGN - 1) / HANDLE_CONTENTS_ALIGN * HANDLE_CONTENTS_ALIGN;
  return HANDLE_CONTENTS_OFFSET + contents;
}

static void PostError(DiagArea* area, const char* part1, const char* part2 = nullptr) {
  DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, part1, part2);
}

static void PostSemaphoreError(DiagArea* area) { NetPostSystemError(area, HANDLE_MSG_SEMAPHORE, nullptr); }

int HandleTableLock(DiagArea* area, HandleTable* table) {
  // A zero from the wait is a failure, posted and reported as 0; any other value means this thread
  // now holds the mutex.
  if (PlatformMutexWait(table->mutex) == 0) {
    PostSemaphoreError(area);
    return 0;
  }
  return 1;
}

int HandleTableUnlock(DiagArea* area, HandleTable* table) {
  // No mutex means the table was closed by its last detach or never attached, so there is nothing
  // to release and the call counts as success.
  if (table->mutex == nullptr) return 1;
  if (PlatformMutexRelease(table->mutex) == 0) {
    PostSemaphoreError(area);
    return 0;
  }
  return 1;
}

// A failed attachment leaves `slots` as it was: clearing it while the block
// still lives would make every handle of the attachments already counted
// invalid, and their detachments would then never free the block.
int HandleTableAttach(DiagArea* area, HandleTable* table) {
  // Held for the whole call, so a concurrent detach cannot close the mutex or free the block
  // between the checks below.
  std::lock_guard<PlatformLock> guard(table->lifecycle);
  if (table->mutex == nullptr) {
    // The mutex is created on the first attachment and is kept if the block allocation below
    // fails, so the next attach reuses it.
    table->mutex = PlatformMutexCreate(false);
    if (table->mutex == nullptr) {
      PostSemaphoreError(area);
      return 0;
    }
  }
  if (!HandleTableLock(area, table)) return 0;
  if (table->block == nullptr) {
    // For the net layer HANDLE_SLOTS_OFFSET is 8 (a 4-byte count rounded up), so the block takes 8
    // + 500 * 40 = 20008 bytes.
    size_t bytes = HANDLE_SLOTS_OFFSET + HANDLE_COUNT * HandleSlotSize(table);
    void* memory = PlatformGlobalAlloc(bytes);
    if (memory == nullptr) {
      PostError(area, HANDLE_MSG_SHARED_MEMORY, HANDLE_MSG_NO_MEMORY);
      HandleTableUnlock(area, table);
      return 0;
    }
    // Zero-filling leaves every slot free (`inUse` 0) and the count at 0 before this attachment is
    // counted.
    std::memset(memory, 0, bytes);
    table->block = static_cast<HandleBlock*>(memory);
  }
  ++table->block->refCount;
  HandleTableUnlock(area, table);
  // Published after the unlock with release order, so a thread that reads a non-null `slots` with
  // acquire also sees the zeroed block. A repeat attachment stores the same address again.
  table->slots.store(reinterpret_cast<unsigned char*>(table->block) + HANDLE_SLOTS_OFFSET, std::memory_order_release);
  return 1;
}

int HandleTableDetach(DiagArea* area, HandleTable* table) {
  std::lock_guard<PlatformLock> guard(table->lifecycle);
  // A table that was never attached, or is already freed, has nothing to take back, so the call
  // returns without touching the possibly null mutex.
  if (table->slots.load(std::memory_order_acquire) == nullptr) return 1;
  if (HandleTableLock(area, table)) {
    if (--table->block->refCount == 0) {
      // `slots` is cleared before the block is freed, so later look-ups report
      // HANDLE_MSG_SEQUENCE.
      table->slots.store(nullptr, std::memory_order_release);
      PlatformGlobalFree(table->block);
      table->block = nullptr;
      // Closed while held; the lock goes with it.
      PlatformMutexClose(table->mutex);
      table->mutex = nullptr;
    } else {
      HandleTableUnlock(area, table);
    }
  }
  return 1;
}

static unsigned char* SlotAddress(unsigned char* slots, const HandleTable* table, int32_t handle) {
  // Handles start at 1: handle 1 is at offset 0, and handle 3 is at 2 * 40 = 80 bytes with the net
  // layer's stride.
  return slots + static_cast<size_t>(handle - 1) * HandleSlotSize(table);
}

// The slot of an allocated handle, or null (posting as HandleValid does).
static unsigned char* ValidSlot(DiagArea* area, HandleTable* table, int32_t handle) {
  unsigned char* slots = table->slots.load(std::memory_order_acquire);
  if (slots == nullptr) {
    PostError(area, HANDLE_MSG_SEQUENCE);
    return nullptr;
  }
  // The range is checked before any address is computed, so 0 (no handle) and 501 are refused with
  // HANDLE_MSG_INVALID.
  if (handle < 1 || handle > HANDLE_COUNT) {
    PostError(area, HANDLE_MSG_INVALID);
    return nullptr;
  }
  unsigned char* slot = SlotAddress(slots, table, handle);
  // A free slot in range gives null with nothing posted; HandleSlotOfKind posts its own message
  // for that case.
  return reinterpret_cast<HandleSlotHeader*>(slot)->inUse != 0 ? slot : nullptr;
}

int32_t HandleAlloc(DiagArea* area, HandleTable* table) {
  unsigned char* slots = table->slots.load(std::memory_order_acquire);
  if (slots == nullptr) {
    PostError(area, HANDLE_MSG_SEQUENCE);
    return 0;
  }
  if (!HandleTableLock(area, table)) return 0;
  size_t slotSize = HandleSlotSize(table);
  // A first-fit scan from slot 0 yields the lowest free handle. The scan and the setting of
  // `inUse` both run under the mutex, so two threads cannot take the same slot.
  for (int32_t index = 0; index < HANDLE_COUNT; ++index) {
    unsigned char* slot = slots + static_cast<size_t>(index) * slotSize;
    auto* header = reinterpret_cast<HandleSlotHeader*>(slot);
    if (header->inUse == 0) {
      header->inUse = 1;
      // A free slot is already zero; clearing it again costs little and keeps
      // the promise even after a stray write through a freed handle's pointer.
      std::memset(slot + HANDLE_CONTENTS_OFFSET, 0, slotSize - HANDLE_CONTENTS_OFFSET);
      HandleTableUnlock(area, table);
      // Index 0 becomes handle 1, which keeps 0 meaning no handle.
      return index + 1;
    }
  }
  HandleTableUnlock(area, table);
  // Posted only after all 500 slots were found in use, and after the mutex is released.
  PostError(area, HANDLE_MSG_EXHAUSTED);
  return 0;
}

int HandleFree(DiagArea* area, HandleTable* table, int32_t handle) {
  unsigned char* slot = ValidSlot(area, table, handle);
  if (slot == nullptr) return 0;
  if (!HandleTableLock(area, table)) return 0;
  // Zeroing the whole slot, header included, clears `inUse` and the contents in one write.
  std::memset(slot, 0, HandleSlotSize(table));
  HandleTableUnlock(area, table);
  return 1;
}

int HandleValid(DiagArea* area, HandleTable* table, int32_t handle) {
  return ValidSlot(area, table, handle) != nullptr ? 1 : 0;
}

void* HandleSlot(DiagArea* area, HandleTable* table, int32_t handle) {
  unsigned char* slot = ValidSlot(area, table, handle);
  // Skips the slot header, so callers see only the layer's contents, with HandleHeader at offset
  // 0.
  return slot != nullptr ? slot + HANDLE_CONTENTS_OFFSET : nullptr;
}

void* HandleSlotOfKind(DiagArea* area, HandleTable* table, int32_t handle, uint8_t kind) {
  unsigned char* slot = ValidSlot(area, table, handle);
  uint8_t* contents = slot != nullptr ? slot + HANDLE_CONTENTS_OFFSET : nullptr;
  if (contents == nullptr) {
    // ValidSlot posts nothing for a free slot, so this message covers that case; for an unattached
    // table or an out-of-range handle it is a second post.
    PostError(area, HANDLE_MSG_INVALID);
    return nullptr;
  }
  // Reads the kind byte at HandleHeader's offset, since the layer's record type is not known here.
  if (contents[offsetof(HandleHeader, kind)] != kind) {
    PostError(area, HANDLE_MSG_KIND);
    return nullptr;
  }
  return contents;
}

int HandleCheckKind(DiagArea* area, HandleTable* table, int32_t handle, uint8_t kind) {
  return HandleSlotOfKind(area, table, handle, kind) != nullptr ? 1 : 0;
}
