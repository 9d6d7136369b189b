/*
 * Tests the fixed table of numbered handles used by the Net, Tcp, Local and Stdio layers, running
 * each parameterized test against all four table instances. A table must be attached before any
 * handle call; attachments are reference counted, and the last detach frees the block and the
 * mutex. Handles run from 1 to HANDLE_COUNT, lowest free first, and a slot's contents are zero
 * when it is allocated. Each failure posts one record into a DiagArea, which Posted reads and
 * clears, so every check on Posted covers exactly the calls since the last one. Fault hooks for
 * memory requests and mutex waits show that failed calls leave the table as it was, and threaded
 * tests check that handles stay distinct and attachments are counted once.
 */
#include "net/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/syserr.h"
#include "net/transports/local.h"
#include "net/transports/stdio.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "runtime/diag.h"

namespace {

// Walks the records with ListPosition, FIRST and then NEXT, and returns their messages in list
// order. Every record must be the generic HY000 error with native code 0 and SQL_ERROR, so only
// the message text tells postings apart.
std::vector<std::string> Messages(DiagArea* area) {
  std::vector<std::string> out;
  for (auto* r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); r != nullptr;
       r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr))) {
    EXPECT_STREQ(r->sqlState, "HY000");
    EXPECT_EQ(r->nativeError, 0);
    EXPECT_EQ(r->returnCode, SQL_ERROR);
    out.emplace_back(r->message);
  }
  return out;
}

using Texts = std::vector<std::string>;

// The split literal ends the hex escape after one byte, so each expected text holds the single
// byte 0xFC at that place, as the table's own messages do.
const std::string SEQUENCE = "Ung\xFC" "ltige Funktionsreihenfolge";
const std::string INVALID = "Ung\xFC" "ltiges Handle";
const std::string KIND = "Ung\xFC" "ltiger Handle Typ";
const std::string EXHAUSTED = "Keine freien Handles mehr verf\xFC" "gbar";

// Builds the expected text for a failed mutex call: the fixed prefix plus the system's text for
// the code. The check on text[0] keeps an empty system text from making the later comparison pass
// on the prefix alone.
std::string SemaphoreMessage(uint32_t code) {
  char text[256];
  PlatformFormatMessage(code, text, sizeof text);
  EXPECT_NE(text[0], '\0') << code;
  return "Semaphoren Fehler: " + std::string(text);
}

// One table under test: a printable name, the global table, and the contents size it was declared
// with, which the slot-size and zeroing checks compare against.
struct Instance {
  const char* name;
  HandleTable* table;
  uint32_t contentsSize;
};

// Makes gtest print the instance by name rather than as raw bytes.
void PrintTo(const Instance& instance, std::ostream* out) { *out << instance.name; }

// TearDown cleans up all four entries, not just the parameter, since InstancesAreIndependent
// attaches every one of them.
const Instance INSTANCES[] = {
    {"Net", &NetHandleTable, NET_HANDLE_CONTENTS_SIZE},
    {"Tcp", &TcpHandleTable, TCP_HANDLE_CONTENTS_SIZE},
    {"Local", &LocalHandleTable, LOCAL_HANDLE_CONTENTS_SIZE},
    {"Stdio", &StdioHandleTable, STDIO_HANDLE_CONTENTS_SIZE},
};

// Each test runs on every instance, with a fresh area, and leaves all four
// tables absent again.
class HandleTableTest : public ::testing::TestWithParam<Instance> {
 protected:
  void SetUp() override {
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
    table = GetParam().table;
    // An attachment leaked by an earlier test shows up here as a table that is still present.
    ASSERT_EQ(table->slots.load(), nullptr);
  }
  void TearDown() override {
    // The fault hooks are cleared first, so the cleanup detaches below cannot be failed by a hook
    // a test left armed.
    PlatformFailMutexWait(0);
    PlatformFailMemoryRequest(0);
    for (const Instance& instance : INSTANCES) {
      // Detaches with a null area, so nothing is posted, until the table is gone; the 1000 bound
      // keeps a table that never goes away from looping forever, and the next check then reports
      // it.
      for (int i = 0; i < 1000 && instance.table->slots.load() != nullptr; ++i) HandleTableDetach(nullptr, instance.table);
      EXPECT_EQ(instance.table->slots.load(), nullptr);
      EXPECT_EQ(instance.table->block, nullptr);
      EXPECT_EQ(instance.table->mutex, nullptr);
    }
    DiagDestroy(area);
  }
  // Clearing after reading means each Posted call sees only what was posted since the previous
  // one.
  Texts Posted() {
    Texts texts = Messages(area);
    DiagClear(area);
    return texts;
  }

  DiagArea* area = nullptr;
  HandleTable* table = nullptr;
};

TEST_P(HandleTableTest, HandlesAreNumberedLowestFreeFirst) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  EXPECT_EQ(HandleAlloc(area, table), 1);
  EXPECT_EQ(HandleAlloc(area, table), 2);
  EXPECT_EQ(HandleAlloc(area, table), 3);
  // Freeing an allocated handle returns 1; freeing it again returns 0 and, being in range, posts
  // nothing.
  EXPECT_EQ(HandleFree(area, table, 2), 1);
  EXPECT_EQ(HandleValid(area, table, 2), 0);
  EXPECT_EQ(HandleFree(area, table, 2), 0);
  EXPECT_EQ(Posted(), Texts{});  // a free handle is not valid, silently
  // Lowest free first: the freed 2 comes back before the unused 4.
  EXPECT_EQ(HandleAlloc(area, table), 2);
  EXPECT_EQ(HandleAlloc(area, table), 4);
  EXPECT_EQ(Posted(), Texts{});
}

TEST_P(HandleTableTest, FiveHundredHandlesThenNone) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  for (int32_t expected = 1; expected <= HANDLE_COUNT; ++expected) ASSERT_EQ(HandleAlloc(area, table), expected);
  EXPECT_EQ(HandleValid(area, table, 1), 1);
  EXPECT_EQ(HandleValid(area, table, 500), 1);
  EXPECT_EQ(Posted(), Texts{});
  // Allocation 501 fails with 0 and a single EXHAUSTED posting; freeing 500 makes exactly that one
  // available again.
  EXPECT_EQ(HandleAlloc(area, table), 0);
  EXPECT_EQ(Posted(), Texts{EXHAUSTED});
  EXPECT_EQ(HandleFree(area, table, 500), 1);
  EXPECT_EQ(HandleAlloc(area, table), 500);
}

TEST_P(HandleTableTest, HandlesOutOfRangeAreRefused) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  // Zero and the negatives lie below the range and 501 just above it; the int32 extremes check
  // that the range test holds at both ends of the type.
  for (int32_t handle : {0, -1, 501, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(HandleValid(area, table, handle), 0);
    EXPECT_EQ(Posted(), Texts{INVALID});
    EXPECT_EQ(HandleSlot(area, table, handle), nullptr);
    EXPECT_EQ(Posted(), Texts{INVALID});
    EXPECT_EQ(HandleFree(area, table, handle), 0);
    EXPECT_EQ(Posted(), Texts{INVALID});
    // HandleCheckKind posts after HandleValid has posted.
    EXPECT_EQ(HandleCheckKind(area, table, handle, HANDLE_ENV), 0);
    EXPECT_EQ(Posted(), (Texts{INVALID, INVALID}));
  }
}

TEST_P(HandleTableTest, CheckKind) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  int32_t env = HandleAlloc(area, table);
  int32_t conn = HandleAlloc(area, table);
  // The contents of a slot begin with a HandleHeader, so the test sets kind and parent by writing
  // through the pointer HandleSlot returns.
  auto* envHeader = static_cast<HandleHeader*>(HandleSlot(area, table, env));
  auto* connHeader = static_cast<HandleHeader*>(HandleSlot(area, table, conn));
  ASSERT_NE(envHeader, nullptr);
  ASSERT_NE(connHeader, nullptr);
  envHeader->kind = HANDLE_ENV;
  connHeader->kind = HANDLE_CONNECTION;
  // parent is a 16-bit field, so the handle number is narrowed to fit it.
  connHeader->parent = static_cast<uint16_t>(env);
  EXPECT_EQ(HandleCheckKind(area, table, env, HANDLE_ENV), 1);
  EXPECT_EQ(HandleCheckKind(area, table, conn, HANDLE_CONNECTION), 1);
  EXPECT_EQ(Posted(), Texts{});
  EXPECT_EQ(HandleCheckKind(area, table, conn, HANDLE_ENV), 0);
  EXPECT_EQ(Posted(), Texts{KIND});
  EXPECT_EQ(HandleCheckKind(area, table, env, HANDLE_LISTENER), 0);
  EXPECT_EQ(Posted(), Texts{KIND});
  // Kinds compare as unsigned 8-bit values.
  envHeader->kind = 0xFF;
  EXPECT_EQ(HandleCheckKind(area, table, env, 0xFF), 1);
  // A free handle in range: nothing from HandleValid, one posting here.
  EXPECT_EQ(HandleFree(area, table, conn), 1);
  EXPECT_EQ(HandleCheckKind(area, table, conn, HANDLE_CONNECTION), 0);
  EXPECT_EQ(Posted(), Texts{INVALID});
}

TEST_P(HandleTableTest, WithoutAttachmentEveryOperationIsOutOfSequence) {
  EXPECT_EQ(HandleAlloc(area, table), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  EXPECT_EQ(HandleValid(area, table, 1), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  EXPECT_EQ(HandleSlot(area, table, 1), nullptr);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  EXPECT_EQ(HandleFree(area, table, 1), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  EXPECT_EQ(HandleCheckKind(area, table, 1, HANDLE_ENV), 0);
  // HandleCheckKind posts twice: SEQUENCE from its validity check, then INVALID of its own.
  EXPECT_EQ(Posted(), (Texts{SEQUENCE, INVALID}));
  // Detaching a table that was never attached still returns 1 and posts nothing.
  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(Posted(), Texts{});
  // A null area records nothing and changes nothing else.
  EXPECT_EQ(HandleAlloc(nullptr, table), 0);
  EXPECT_EQ(HandleCheckKind(nullptr, table, 0, HANDLE_ENV), 0);
}

TEST_P(HandleTableTest, LastDetachFreesTheTable) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  // Two attachments count 2; the first detach below only lowers the count, and the handles stay
  // valid and allocatable.
  EXPECT_EQ(table->block->refCount, 2);
  int32_t handle = HandleAlloc(area, table);
  ASSERT_EQ(handle, 1);
  ASSERT_EQ(HandleAlloc(area, table), 2);
  // Gives slot 2 a non-zero header, so the check after the table is re-created shows the new
  // table's slot 2 starting from zero rather than from this state.
  static_cast<HandleHeader*>(HandleSlot(area, table, 2))->kind = HANDLE_CONNECTION;

  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(HandleValid(area, table, handle), 1);
  EXPECT_EQ(HandleAlloc(area, table), 3);
  EXPECT_EQ(table->block->refCount, 1);

  EXPECT_EQ(HandleTableDetach(area, table), 1);
  // The last detach frees both block and mutex; a further detach below still returns 1.
  EXPECT_EQ(table->block, nullptr);
  EXPECT_EQ(table->mutex, nullptr);
  EXPECT_EQ(HandleValid(area, table, handle), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  EXPECT_EQ(HandleTableDetach(area, table), 1);

  // A new table starts over: numbering from 1, every slot zero.
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  EXPECT_EQ(table->block->refCount, 1);
  EXPECT_EQ(HandleAlloc(area, table), 1);
  EXPECT_EQ(HandleAlloc(area, table), 2);
  auto* contents = static_cast<unsigned char*>(HandleSlot(area, table, 2));
  // Every byte of the new table's slot 2 is zero, including the header that was written above.
  for (uint32_t i = 0; i < GetParam().contentsSize; ++i) ASSERT_EQ(contents[i], 0) << i;
  EXPECT_EQ(Posted(), Texts{});
}

// Writes every byte of every slot's contents and reads it back: slots do not
// overlap, and the last one ends inside the block (ASan watches the end).
TEST_P(HandleTableTest, ContentsAreSeparateAlignedAndZeroWhenAllocated) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  const uint32_t size = GetParam().contentsSize;
  EXPECT_EQ(table->contentsSize, size);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    ASSERT_EQ(HandleAlloc(area, table), handle);
    auto* contents = static_cast<unsigned char*>(HandleSlot(area, table, handle));
    ASSERT_NE(contents, nullptr);
    // Each slot's contents must start on a HANDLE_CONTENTS_ALIGN boundary, for every one of the
    // 500 handles.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(contents) % HANDLE_CONTENTS_ALIGN, 0u);
    // Fills each slot with the low byte of its handle, so neighbouring slots differ: writing
    // handle 2 with 0x02 over the end of handle 1 would show as a wrong byte in the read-back
    // loop.
    std::memset(contents, handle & 0xFF, size);
  }
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    auto* contents = static_cast<unsigned char*>(HandleSlot(area, table, handle));
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(contents[i], handle & 0xFF) << handle << " byte " << i;
  }
  // Handle 7 was filled with 7s; reallocating it must zero it again, so zeroing happens on each
  // allocation and not only when the table is created.
  EXPECT_EQ(HandleFree(area, table, 7), 1);
  EXPECT_EQ(HandleAlloc(area, table), 7);
  auto* reused = static_cast<unsigned char*>(HandleSlot(area, table, 7));
  for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(reused[i], 0) << i;
  EXPECT_EQ(Posted(), Texts{});
}

// One table's state never shows in another's.
TEST_P(HandleTableTest, InstancesAreIndependent) {
  for (const Instance& instance : INSTANCES) ASSERT_EQ(HandleTableAttach(area, instance.table), 1);
  for (int i = 0; i < 3; ++i) HandleAlloc(area, table);
  for (const Instance& instance : INSTANCES) {
    if (instance.table == table) continue;
    SCOPED_TRACE(instance.name);
    // Handle 2 is in range but free in these other tables, so the check fails without posting
    // anything.
    EXPECT_EQ(HandleValid(area, instance.table, 2), 0);
    EXPECT_EQ(HandleAlloc(area, instance.table), 1);
  }
  // The parameter table had one attachment, so this detach frees it and the next lookup posts
  // SEQUENCE, while each other table keeps its count of 1.
  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(HandleValid(area, table, 1), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});
  for (const Instance& instance : INSTANCES) {
    if (instance.table == table) continue;
    SCOPED_TRACE(instance.name);
    EXPECT_EQ(HandleValid(area, instance.table, 1), 1);
    EXPECT_EQ(instance.table->block->refCount, 1);
  }
  EXPECT_EQ(Posted(), Texts{});
}

TEST_P(HandleTableTest, ThreadsTakingAndFreeingGetDistinctHandlesAndLoseNone) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 300;
  constexpr int HELD = 60;  // per thread, so that the four together come near 500
  std::atomic<int> ready{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      std::vector<int32_t> held;
      for (int round = 0; round < ROUNDS; ++round) {
        while (static_cast<int>(held.size()) < HELD) {
          // A null area is passed from every thread, so the threads share no diagnostic area and
          // any failure shows only as a counted fault.
          int32_t handle = HandleAlloc(nullptr, table);
          auto* contents = static_cast<int32_t*>(HandleSlot(nullptr, table, handle));
          // A fresh slot is zero; then it carries its owner's mark.
          if (handle == 0 || contents == nullptr || contents[1] != 0) {
            faults.fetch_add(1);
            return;
          }
          // The mark is unique per thread and handle, for example thread 2 with handle 37 gives
          // 3037, so a slot handed to two owners, or zeroed while held, fails a later check.
          contents[1] = (t + 1) * 1000 + handle;
          held.push_back(handle);
        }
        // Frees every other held handle, starting at 0 or 1 by the round's parity, so frees and
        // new allocations interleave between threads; freed entries are set to 0 and then erased.
        for (size_t i = round % 2; i < held.size(); i += 2) {
          auto* contents = static_cast<int32_t*>(HandleSlot(nullptr, table, held[i]));
          if (contents == nullptr || contents[1] != (t + 1) * 1000 + held[i] || HandleFree(nullptr, table, held[i]) != 1)
            faults.fetch_add(1);
          held[i] = 0;
        }
        std::erase(held, 0);
      }
      for (int32_t handle : held) {
        auto* contents = static_cast<int32_t*>(HandleSlot(nullptr, table, handle));
        if (contents == nullptr || contents[1] != (t + 1) * 1000 + handle) faults.fetch_add(1);
        HandleFree(nullptr, table, handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  // Every handle came back: all 500 can be taken again, lowest first.
  for (int32_t expected = 1; expected <= HANDLE_COUNT; ++expected) ASSERT_EQ(HandleAlloc(area, table), expected);
  EXPECT_EQ(HandleAlloc(area, table), 0);
}

// Threads that set up and release environments at the same time: each
// attachment is counted once, the table is created once, and the last
// detach frees it.
TEST_P(HandleTableTest, ConcurrentAttachAndDetachCountEachOnce) {
  // Fifty cycles give attach and detach races many chances; after each cycle the table must be
  // fully freed.
  constexpr int THREADS = 4;
  for (int cycle = 0; cycle < 50; ++cycle) {
    std::atomic<int> ready{0};
    std::atomic<int> faults{0};
    std::atomic<int> attached{0};
    std::atomic<int> detached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < THREADS) std::this_thread::yield();
        // The first attach creates the table and the others only count, so all four must succeed
        // whichever order they run in.
        if (HandleTableAttach(nullptr, table) != 1) faults.fetch_add(1);
        int32_t handle = HandleAlloc(nullptr, table);
        if (handle == 0) faults.fetch_add(1);
        attached.fetch_add(1);
        // All threads hold their attachment at once before any lets go.
        while (attached.load() < THREADS) std::this_thread::yield();
        if (HandleValid(nullptr, table, handle) != 1) faults.fetch_add(1);
        detached.fetch_add(1);
        while (detached.load() < THREADS) std::this_thread::yield();
        HandleFree(nullptr, table, handle);
        HandleTableDetach(nullptr, table);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(faults.load(), 0) << cycle;
    ASSERT_EQ(table->slots.load(), nullptr) << cycle;
    ASSERT_EQ(table->block, nullptr) << cycle;
    ASSERT_EQ(table->mutex, nullptr) << cycle;
  }
}

TEST_P(HandleTableTest, BlockMemoryRefused) {
  // The armed hook fails the next memory request, the block, so the attach fails and posts the
  // memory message.
  PlatformFailMemoryRequest(1);
  EXPECT_EQ(HandleTableAttach(area, table), 0);
  PlatformFailMemoryRequest(0);
  EXPECT_EQ(Posted(), Texts{"Shared Memory Fehler: Nicht genug Speicher vorhanden"});
  // The mutex stays, the block does not, the attachment is not counted.
  EXPECT_NE(table->mutex, nullptr);
  EXPECT_EQ(table->block, nullptr);
  // With no block the table counts as not attached, so allocation posts SEQUENCE; the retry then
  // attaches normally with a count of 1.
  EXPECT_EQ(HandleAlloc(area, table), 0);
  EXPECT_EQ(Posted(), Texts{SEQUENCE});

  ASSERT_EQ(HandleTableAttach(area, table), 1);
  EXPECT_EQ(table->block->refCount, 1);
  EXPECT_EQ(HandleAlloc(area, table), 1);
  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(table->block, nullptr);
  EXPECT_EQ(table->mutex, nullptr);
}

TEST_P(HandleTableTest, LockWithoutMutexFailsUnlockWithoutMutexSucceeds) {
  // Without a mutex, locking fails with the invalid-handle text while unlocking returns 1 and
  // posts nothing.
  EXPECT_EQ(HandleTableLock(area, table), 0);
  EXPECT_EQ(Posted(), Texts{SemaphoreMessage(PLATFORM_ERROR_INVALID_HANDLE)});
  EXPECT_EQ(HandleTableUnlock(area, table), 1);
  EXPECT_EQ(Posted(), Texts{});
}

TEST_P(HandleTableTest, LockIsReentrantAndReleaseByAnotherThreadFails) {
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  ASSERT_EQ(HandleTableLock(area, table), 1);
  // Held by this thread, allocation still goes through (the mutex is
  // re-entrant), while another thread can neither release nor take it.
  EXPECT_EQ(HandleAlloc(area, table), 1);
  int unlockResult = -1;
  std::thread other([&] {
    DiagArea* otherArea = DiagCreate(nullptr);
    // The other thread posts into its own area, so the NOT_OWNER text is checked there and this
    // test's area stays empty.
    unlockResult = HandleTableUnlock(otherArea, table);
    EXPECT_EQ(Messages(otherArea), Texts{SemaphoreMessage(PLATFORM_ERROR_NOT_OWNER)});
    DiagDestroy(otherArea);
  });
  other.join();
  EXPECT_EQ(unlockResult, 0);
  EXPECT_EQ(HandleTableUnlock(area, table), 1);
  // The first unlock releases the lock taken at the start; a second one fails with NOT_OWNER, so
  // the allocation's own lock and unlock were balanced.
  EXPECT_EQ(HandleTableUnlock(area, table), 0);
  EXPECT_EQ(Posted(), Texts{SemaphoreMessage(PLATFORM_ERROR_NOT_OWNER)});
}

TEST_P(HandleTableTest, FailedWaitsLeaveTheTableAsItWas) {
  const std::string semaphore = SemaphoreMessage(PLATFORM_ERROR_INVALID_HANDLE);
  ASSERT_EQ(HandleTableAttach(area, table), 1);
  ASSERT_EQ(HandleAlloc(area, table), 1);

  // The hook fails only the next mutex wait: the failed allocation takes nothing, and the
  // following one still gets 2.
  PlatformFailMutexWait(1);
  EXPECT_EQ(HandleAlloc(area, table), 0);
  EXPECT_EQ(Posted(), Texts{semaphore});
  EXPECT_EQ(HandleAlloc(area, table), 2);

  PlatformFailMutexWait(1);
  EXPECT_EQ(HandleFree(area, table, 2), 0);
  EXPECT_EQ(Posted(), Texts{semaphore});
  // The free whose wait failed left handle 2 allocated.
  EXPECT_EQ(HandleValid(area, table, 2), 1);

  // A second attachment whose lock fails is not counted and leaves the
  // first one's table and handles in place.
  PlatformFailMutexWait(1);
  EXPECT_EQ(HandleTableAttach(area, table), 0);
  EXPECT_EQ(Posted(), Texts{semaphore});
  EXPECT_EQ(table->block->refCount, 1);
  EXPECT_EQ(HandleValid(area, table, 1), 1);
  EXPECT_EQ(Posted(), Texts{});

  // A detach whose lock fails takes nothing back.
  PlatformFailMutexWait(1);
  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(Posted(), Texts{semaphore});
  EXPECT_EQ(table->block->refCount, 1);
  EXPECT_EQ(HandleValid(area, table, 1), 1);

  // The one counted attachment is the last: its detach frees the table.
  EXPECT_EQ(HandleTableDetach(area, table), 1);
  EXPECT_EQ(table->block, nullptr);
  EXPECT_EQ(table->mutex, nullptr);
  EXPECT_EQ(table->slots.load(), nullptr);
}

// The name generator gives each instance's tests the instance name as suffix.
INSTANTIATE_TEST_SUITE_P(Layers, HandleTableTest, ::testing::ValuesIn(INSTANCES),
                         [](const ::testing::TestParamInfo<Instance>& info) { return std::string(info.param.name); });

// A table defined by a layer of its own, with an odd contents size: the
// stride keeps every slot's contents aligned.
TEST(HandleTable, OwnInstanceWithOddContentsSize) {
  // Fields of mixed sizes with padding between them; the static_asserts check at compile time that
  // a 24-byte slot fits the record and an 8-byte one does not.
  struct Record {
    uint8_t kind;
    uint16_t parent;
    void* pointer;
    uint8_t flag;
  };
  static_assert(HandleRecordFits<Record>(24));
  static_assert(!HandleRecordFits<Record>(8));
  // One byte beyond the record gives a contents size that is not a multiple of the alignment, so
  // the slot stride must round up to keep every slot aligned.
  static HandleTable table{static_cast<uint32_t>(sizeof(Record)) + 1};
  // The slot must cover the contents offset plus the contents and be a multiple of
  // HANDLE_CONTENTS_ALIGN.
  EXPECT_GE(HandleSlotSize(&table), HANDLE_CONTENTS_OFFSET + sizeof(Record) + 1);
  EXPECT_EQ(HandleSlotSize(&table) % HANDLE_CONTENTS_ALIGN, 0u);
  ASSERT_EQ(HandleTableAttach(nullptr, &table), 1);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    ASSERT_EQ(HandleAlloc(nullptr, &table), handle);
    Record* record = HandleRecord<Record>(nullptr, &table, handle);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(record) % alignof(Record), 0u);
    record->kind = HANDLE_CONNECTION;
    record->pointer = record;
    record->flag = 1;
  }
  EXPECT_EQ(HandleCheckKind(nullptr, &table, 500, HANDLE_CONNECTION), 1);
  // pointer was set to the record's own address, so this shows HandleRecord and HandleSlot return
  // the same address for a handle.
  EXPECT_EQ(HandleRecord<Record>(nullptr, &table, 250)->pointer, HandleSlot(nullptr, &table, 250));
  EXPECT_EQ(HandleTableDetach(nullptr, &table), 1);
  EXPECT_EQ(table.block, nullptr);
}

TEST(SystemErrorText, WordsTheLastErrorCutToFit) {
  char expected[256];
  PlatformFormatMessage(PLATFORM_ERROR_FILE_NOT_FOUND, expected, sizeof expected);
  ASSERT_GT(std::strlen(expected), 8u);

  char buffer[256];
  PlatformSetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  // A size of 255 holds the whole text, so it matches the formatted message exactly.
  SystemErrorText(buffer, 255);
  EXPECT_STREQ(buffer, expected);

  std::memset(buffer, 'x', sizeof buffer);
  PlatformSetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  // With size 6 the text is cut to 5 characters plus the terminator at buffer[5]; buffer[6]
  // keeping its 'x' shows nothing was written past the size.
  SystemErrorText(buffer, 6);
  EXPECT_EQ(std::string(buffer), std::string(expected, 5));
  EXPECT_EQ(buffer[6], 'x');

  PlatformSetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  // Size 1 leaves room only for the terminator, so the result is empty.
  SystemErrorText(buffer, 1);
  EXPECT_STREQ(buffer, "");

  // A code the system has no text for.
  PlatformSetLastError(0x2000FFFF);
  SystemErrorText(buffer, 255);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
