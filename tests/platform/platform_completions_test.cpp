// A pending request reports its completion to the handler its issuer gave
// with it: two consumers on two handles of one device, their requests
// completed interleaved, each hear of their own only, in completion order,
// and a handle closed with requests pending leaves nothing of its consumer
// behind in the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "harness.h"

namespace {

using harness::Driver;
using ::testing::ElementsAreArray;
using namespace vek::host;

struct Consumer {
  Handle handle = 0;
  CompletionQueue queue;
  std::vector<RequestId> issued;
};

// Two handles open on a device that allows it; their reads park in the
// manual queue in arrival order.
struct TwoConsumers : ::testing::Test {
  Driver d;
  Consumer a, b;

  void SetUp() override {
    d.exclusive = false;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    a.handle = d.openOk();
    b.handle = d.openOk();
  }

  void read(Consumer& c) {
    IoResult r = d.platform().read(c.handle, 24, c.queue.handler());
    ASSERT_TRUE(r.pending);
    c.issued.push_back(r.id);
  }

  // Completes the oldest parked reads in the calling context, one per tag,
  // with the tag as byte count and fill byte.
  static void completeOldest(Driver& d, std::vector<uint8_t> tags) {
    for (uint8_t tag : tags) {
      WDFREQUEST r;
      ASSERT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &r), STATUS_SUCCESS);
      PVOID buf;
      ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, 24, &buf, nullptr), STATUS_SUCCESS);
      std::memset(buf, tag, 24);
      WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, tag);
    }
  }

  static std::vector<RequestId> ids(const std::vector<Completion>& done) {
    std::vector<RequestId> out;
    for (const Completion& c : done) out.push_back(c.id);
    return out;
  }
};

// Completions arrive interleaved, some at passive level and some from a
// DPC; each consumer takes exactly its own, in the order they completed.
TEST_F(TwoConsumers, EachTakesOnlyItsOwnInOrder) {
  read(a);
  read(b);
  read(b);
  read(a);
  read(a);
  d.platform().runAtPassive([&] { completeOldest(d, {1, 2}); });
  d.onIsr = [](WDFINTERRUPT in, int) {
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { completeOldest(d, {3, 4, 5}); };
  d.platform().raiseInterrupt(0);
  d.platform().advance(1'000'000);

  const std::vector<Completion> forA = a.queue.take();
  const std::vector<Completion> forB = b.queue.take();
  EXPECT_THAT(ids(forA), ElementsAreArray(a.issued));
  EXPECT_THAT(ids(forB), ElementsAreArray(b.issued));
  ASSERT_EQ(forA.size(), 3u);
  ASSERT_EQ(forB.size(), 2u);
  // The bytes each got are its own reads': tags 1, 4, 5 and 2, 3.
  const uint8_t tagsA[] = {1, 4, 5}, tagsB[] = {2, 3};
  for (size_t i = 0; i < forA.size(); ++i) {
    EXPECT_EQ(forA[i].information, tagsA[i]);
    EXPECT_EQ(forA[i].output, std::vector<uint8_t>(tagsA[i], tagsA[i]));
  }
  for (size_t i = 0; i < forB.size(); ++i) {
    EXPECT_EQ(forB[i].information, tagsB[i]);
    EXPECT_EQ(forB[i].output, std::vector<uint8_t>(tagsB[i], tagsB[i]));
  }
  EXPECT_TRUE(a.queue.empty());
  EXPECT_TRUE(b.queue.empty());
}

// Closing one handle cancels its parked reads into its own queue; the
// other handle's read goes on and completes to its consumer.
TEST_F(TwoConsumers, ACloseCancelsIntoItsOwnQueueOnly) {
  read(a);
  read(b);
  read(a);
  ASSERT_EQ(d.platform().close(a.handle), STATUS_SUCCESS);
  const std::vector<Completion> forA = a.queue.take();
  EXPECT_THAT(ids(forA), ElementsAreArray(a.issued));
  for (const Completion& c : forA) EXPECT_EQ(c.status, STATUS_CANCELLED);
  EXPECT_TRUE(b.queue.empty());
  d.platform().runAtPassive([&] { completeOldest(d, {7}); });
  const std::vector<Completion> forB = b.queue.take();
  ASSERT_EQ(forB.size(), 1u);
  EXPECT_EQ(forB[0].id, b.issued[0]);
  EXPECT_EQ(forB[0].status, STATUS_SUCCESS);
  EXPECT_EQ(forB[0].information, 7u);
}

// The machine keeps a completed request (for the verifier) but not its
// handler: whatever the handler holds of its consumer is let go once it has
// run, or, for a request that completed at once, unused.
TEST_F(TwoConsumers, AClosedHandleKeepsNothingOfItsConsumer) {
  auto consumerState = std::make_shared<std::vector<Completion>>();
  auto into = [&] {
    return [held = consumerState](Completion c) { held->push_back(std::move(c)); };
  };
  ASSERT_TRUE(d.platform().read(a.handle, 24, into()).pending);
  ASSERT_TRUE(d.platform().read(a.handle, 24, into()).pending);
  EXPECT_FALSE(d.platform().read(a.handle, 0, into()).pending);  // the framework completes it at once
  EXPECT_EQ(consumerState.use_count(), 3);                       // the two pending handlers
  ASSERT_EQ(d.platform().close(a.handle), STATUS_SUCCESS);
  EXPECT_EQ(consumerState->size(), 2u);
  EXPECT_EQ(consumerState.use_count(), 1);
}

// A request the driver still owns when its handle closes completes later;
// its consumer may be gone by then (its queue destroyed with what it held),
// and the completion goes to nobody else.
TEST_F(TwoConsumers, ACompletionAfterItsConsumerIsGoneReachesNobody) {
  WDFREQUEST kept = nullptr;
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    kept = r;
    WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(5));
  };
  d.onTimer = [&] {
    if (kept != nullptr) WdfRequestComplete(kept, STATUS_SUCCESS);
    kept = nullptr;
  };
  auto gone = std::make_unique<Consumer>();
  gone->handle = a.handle;
  ASSERT_TRUE(d.platform().deviceIoControl(gone->handle, harness::kIoctlAny, {}, 0, gone->queue.handler()).pending);
  read(b);
  ASSERT_EQ(d.platform().close(gone->handle), STATUS_SUCCESS);
  gone.reset();
  d.platform().advance(6'000'000);
  EXPECT_EQ(kept, nullptr);
  EXPECT_TRUE(b.queue.empty());
}

}  // namespace
