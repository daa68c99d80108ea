// The `fdo` field table against the driver's own context header.
#include <gtest/gtest.h>

#include <memory>

#include "driver/fdo_data.h"
#include "vek/console/fdo_fields.h"
#include "vek/console/parse.h"

namespace vek::console {
namespace {

struct FieldCase {
  const char* path;
  size_t size;
  bool isSigned;
};

// Every field of the device context by its documented name and type
// (handles and pointers read as 64-bit numbers); arrays at their last
// element, records at one member.
const FieldCase kContextFields[] = {
    {"portBaseAddress", 4, false},
    {"portLength", 4, false},
    {"portShadow[31]", 1, false},
    {"fpgaBaseAddress", 4, false},
    {"fpgaLength", 4, false},
    {"interruptA", 8, false},
    {"interruptB", 8, false},
    {"interruptPoll", 8, false},
    {"irqCount", 4, false},
    {"irqACount", 4, false},
    {"irqBCount", 4, false},
    {"cEventCount", 4, false},
    {"trainWheelCount", 4, false},
    {"pollInterruptCount", 4, false},
    {"irqStrayCount", 4, false},
    {"clockAtReset", 4, false},
    {"supervisionTimer", 8, false},
    {"device", 8, false},
    {"deviceOpen", 1, false},
    {"irqRecordsDisabled", 1, false},
    {"preserveCounterState", 1, false},
    {"clockMode", 4, true},
    {"presenceInputEnable", 1, false},
    {"userDefinedBitMode", 4, true},
    {"clockWrapCount", 4, false},
    {"lastClockValue", 4, false},
    {"rfRequestCount", 4, false},
    {"presenceReason", 4, false},
    {"shownPresenceReason", 4, false},
    {"shownRfRequestCount", 4, false},
    {"shownReadyForNextTrain", 1, false},
    {"shownReadersOn", 1, false},
    {"shownRecordFlag", 1, false},
    {"wdiResetCount", 4, false},
    {"shownWdiResetCount", 4, false},
    {"shownStatusInputs", 1, false},
    {"shownPreserveCounterState", 1, false},
    {"wheelRecordsCreated", 4, false},
    {"wheelRecordsDelivered", 4, false},
    {"irqPendingCount", 4, false},
    {"irqPendingHighMark", 4, false},
    {"potPosition[2][1]", 2, true},
    {"rfControlMask", 1, false},
    {"rfInputHistory[3]", 4, false},
    {"readyForNextTrain", 1, false},
    {"autoClockReset", 1, false},
    {"readersOn", 1, false},
    {"recordFlag", 1, false},
    {"trainActive", 1, false},
    {"keepAliveCountdown", 2, true},
    {"inputChangeCount", 4, false},
    {"userBitHoldTime", 4, true},
    {"userBitHoldCountdown", 4, true},
    {"cEventMode", 2, false},
    {"cEventTimeMs", 4, true},
    {"cEventCountdown", 4, true},
    {"cEventLastState", 1, false},
    {"forceReadersOn", 1, false},
    {"vioCounterCount", 2, false},
    {"vioCounters[7].id", 2, false},
    {"lastIrqTimestamp", 4, false},
    {"lastInputChangeBits", 1, false},
    {"lastInputChangeTimestamp", 4, false},
    {"irqEventWriteIndex", 2, false},
    {"irqEventReadIndex", 2, false},
    {"irqEventBuffer[19].flags", 2, false},
    {"irqEventBufferCount", 4, true},
    {"pollEventWriteIndex", 2, false},
    {"pollEventReadIndex", 2, false},
    {"pollEventBuffer[19].flags", 2, false},
    {"pollEventBufferCount", 4, true},
    {"lastPollInputs", 4, false},
    {"lastPollRawInputs", 4, false},
    {"lastPollOutputs", 4, false},
    {"ledRequestIndex", 4, true},
    {"ledRequestState", 4, true},
    {"appBufferLock", 8, false},
    {"appBufferWriteIndex", 2, false},
    {"appBufferReadIndex", 2, false},
    {"appBuffer[19].flags", 2, false},
    {"appBufferHighMark", 4, true},
    {"appBufferCurrentDepth", 4, true},
    {"appWriteRequestBufferLock", 8, false},
    {"appWriteRequestWriteIndex", 2, false},
    {"appWriteRequestReadIndex", 2, false},
    {"appWriteRequestBuffer[19].orMask", 1, false},
    {"readQueue", 8, false},
    {"digitizerQueue", 8, false},
    {"readWorkItem", 8, false},
    {"harvestThreadHandle", 8, false},
    {"harvestThreadStop", 1, false},
    {"harvestThread", 8, false},
    {"boardVersion", 4, true},
    {"fpgaRevision", 4, true},
    {"driverVersionMajor", 2, false},
    {"driverVersionMinor", 2, false},
    {"driverVersionBuild", 2, false}
    ,
    // The digitizer record, member by member.
    {"digitizer.readIndex", 4, false},
    {"digitizer.writeIndex", 4, false},
    {"digitizer.samples[1048575][1]", 1, false},
    {"digitizer.sampleClock[1048575]", 4, false},
    {"digitizer.currentSampleClock", 4, false},
    {"digitizer.digitizerFlags", 4, false},
    {"digitizer.bufferLock", 1, false},
    {"digitizer.digitizerEnable", 1, false},
    {"digitizer.digitizerMode", 4, true},
    {"digitizer.requestedDigitizerMode", 4, true},
    {"digitizer.requestedRateReg", 1, false},
    {"digitizer.rateReg", 1, false},
    {"digitizer.sampleRateHz", 4, false},
    {"digitizer.defaultRateReg", 1, false},
    {"digitizer.fifoSpinLock", 8, false},
    {"digitizer.DigiStatsSpinLock", 8, false},
    {"digitizer.lastBlockEndMs", 4, false},
    {"digitizer.prevHeaderEndPos", 8, true},
    // Its statistics record.
    {"digitizer.digitizerStats.harvestTicks", 8, true},
    {"digitizer.digitizerStats.samplesHarvested", 4, false},
    {"digitizer.digitizerStats.harvestOverruns", 4, false},
    {"digitizer.digitizerStats.ticksPerSampleAvg", 8, true},
    {"digitizer.digitizerStats.ticksPerSampleLast", 8, true},
    {"digitizer.digitizerStats.harvestCalls", 8, true},
    {"digitizer.digitizerStats.samplingStartTime", 8, true},
    {"digitizer.digitizerStats.samplingStopTime", 8, true},
    {"digitizer.digitizerStats.samplesStored", 4, false},
    {"digitizer.digitizerStats.pollServiceCount", 4, false},
    {"digitizer.digitizerStats.fileWordsWritten", 4, false},
    {"digitizer.digitizerStats.blockHeadersWritten", 4, false},
    {"digitizer.digitizerStats.lastFileWriteTicks", 8, true},
    {"digitizer.digitizerStats.fifoEmptyOnEntry", 4, false},
    {"digitizer.digitizerStats.fifoStatusBit0Count", 4, false},
    {"digitizer.digitizerStats.fifoStatusBit2Count", 4, false},
    {"digitizer.digitizerStats.fifoStatusBit3Count", 4, false},
    {"digitizer.digitizerStats.fifoStatusBit1Count", 4, false},
    {"digitizer.digitizerStats.ringOverflows", 4, false},
    {"digitizer.digitizerStats.harvestSkippedLocked", 4, false},
    // Members of the records held in arrays.
    {"irqEventBuffer[0].timestamp", 4, false},
    {"pollEventBuffer[0].data1", 4, false},
    {"appBuffer[199].data2", 4, false},
    {"appBuffer[0].data3", 4, false},
    {"appBuffer[0].kind", 4, false},
    {"appBuffer[0].reserved", 2, false},
    {"appWriteRequestBuffer[0].registerOffset", 2, false},
    {"appWriteRequestBuffer[0].andMask", 1, false},
    {"vioCounters[0].register", 2, false},
    {"vioCounters[0].mask", 1, false},
    {"vioCounters[0].lastState", 1, false},
    {"vioCounters[0].debounce", 2, false},
    {"vioCounters[0].countdown", 2, false},
    {"vioCounters[0].pending", 1, false},
};

TEST(ConsoleFdoFields, EveryDocumentedFieldResolvesWithItsWidthAndSign) {
  for (const auto& c : kContextFields) {
    SCOPED_TRACE(c.path);
    try {
      FieldLocation loc = resolveField(fdoDataType(), c.path);
      EXPECT_EQ(loc.size, c.size);
      EXPECT_EQ(loc.isSigned, c.isSigned);
      EXPECT_LE(loc.offset + loc.size, sizeof(FDO_DATA));
    } catch (const ParseError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ConsoleFdoFields, IndicesAndMembersLandOnTheDriversLayout) {
  struct Case {
    const char* path;
    size_t offset;
  };
  const Case cases[] = {
      {"portShadow[4]", offsetof(FDO_DATA, portShadow) + 4},
      {"potPosition[0][1]", offsetof(FDO_DATA, potPosition) + sizeof(SHORT)},
      {"potPosition[2][0]", offsetof(FDO_DATA, potPosition) + 4 * sizeof(SHORT)},
      {"digitizer.rateReg", offsetof(FDO_DATA, digitizer) + offsetof(DIGITIZER_DATA, rateReg)},
      {"appWriteRequestBuffer[3].orMask",
       offsetof(FDO_DATA, appWriteRequestBuffer) + 3 * sizeof(WRITE_REQUEST) + offsetof(WRITE_REQUEST, orMask)},
      {"irqEventBuffer[2].timestamp", offsetof(FDO_DATA, irqEventBuffer) + 2 * sizeof(EVENT_RECORD)},
      {"vioCounters[1].id", offsetof(FDO_DATA, vioCounters) + sizeof(VIO_COUNTER)},
      {"vioCounters[1].register",
       offsetof(FDO_DATA, vioCounters) + sizeof(VIO_COUNTER) + offsetof(VIO_COUNTER, registerIndex)},
      {"driverVersionBuild", sizeof(FDO_DATA) - 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolveField(fdoDataType(), c.path).offset, c.offset);
  }
}

TEST(ConsoleFdoFields, SignedFieldsReadNegative) {
  auto ctx = std::make_unique<FDO_DATA>();
  std::memset(ctx.get(), 0, sizeof(FDO_DATA));
  ctx->ledRequestIndex = -1;
  ctx->potPosition[1][1] = -3;
  ctx->lastPollRawInputs = 0xFFFFFFFF;
  ctx->digitizer.prevHeaderEndPos = -2;
  auto readS = [&](const char* p) { return readSigned(ctx.get(), resolveField(fdoDataType(), p)); };
  EXPECT_EQ(readS("ledRequestIndex"), -1);
  EXPECT_EQ(readS("potPosition[1][1]"), -3);
  EXPECT_EQ(readS("digitizer.prevHeaderEndPos"), -2);
  EXPECT_EQ(readUnsigned(ctx.get(), resolveField(fdoDataType(), "lastPollRawInputs")), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vek::console
