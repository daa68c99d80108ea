#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include "tests/support/temp_dir.h"

namespace harness {

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_CONTEXT, HarnessGetContext)

namespace {

Driver* g_driver = nullptr;

// The PnP manager's context runs power callbacks while the caller's thread
// runs file callbacks: the record of calls is shared between them.
std::mutex g_callsLock;

void record(std::string call) {
  const std::lock_guard<std::mutex> hold(g_callsLock);
  g_driver->calls.push_back(std::move(call));
}

// {11111111-2222-3333-4455-66778899AABB}
const GUID kInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

int indexOf(WDFINTERRUPT in) {
  for (int i = 0; i < 3; ++i) {
    if (g_driver->interrupts[i] == in) return i;
  }
  return -1;
}

BOOLEAN Isr(WDFINTERRUPT in, ULONG) {
  Driver& d = *g_driver;
  if (d.onIsr) return d.onIsr(in, indexOf(in));
  WdfInterruptQueueDpcForIsr(in);
  return TRUE;
}

void Dpc(WDFINTERRUPT in, WDFOBJECT) {
  if (g_driver->onDpc) g_driver->onDpc(in, indexOf(in));
}

void TimerFunc(WDFTIMER) {
  if (g_driver->onTimer) g_driver->onTimer();
}

void WorkItemFunc(WDFWORKITEM) {
  if (g_driver->onWorkItem) g_driver->onWorkItem();
}

void IoDeviceControl(WDFQUEUE, WDFREQUEST r, size_t out, size_t in, ULONG code) {
  Driver& d = *g_driver;
  if (d.onIoctl) {
    d.onIoctl(r, out, in, code);
  } else {
    WdfRequestComplete(r, STATUS_SUCCESS);
  }
}

void IoRead(WDFQUEUE, WDFREQUEST r, size_t length) {
  Driver& d = *g_driver;
  if (d.onRead) {
    d.onRead(r, length);
  } else {
    NTSTATUS st = WdfRequestForwardToIoQueue(r, d.manualQueue);
    if (!NT_SUCCESS(st)) WdfRequestComplete(r, st);
  }
}

void FileCreate(WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT f) {
  Driver& d = *g_driver;
  record("create");
  if (d.onCreate) {
    d.onCreate(r, f);
  } else {
    WdfRequestComplete(r, STATUS_SUCCESS);
  }
}

void FileCleanup(WDFFILEOBJECT f) {
  record("cleanup");
  if (g_driver->onCleanup) g_driver->onCleanup(f);
}

void FileClose(WDFFILEOBJECT f) {
  record("close");
  if (g_driver->onClose) g_driver->onClose(f);
}

NTSTATUS Prepare(WDFDEVICE, WDFCMRESLIST raw, WDFCMRESLIST trans) {
  Driver& d = *g_driver;
  record("prepare raw=" + std::to_string(WdfCmResourceListGetCount(raw)) +
                    " trans=" + std::to_string(WdfCmResourceListGetCount(trans)));
  return d.onPrepare ? d.onPrepare(raw, trans) : STATUS_SUCCESS;
}

NTSTATUS Release(WDFDEVICE, WDFCMRESLIST) {
  record("release");
  return g_driver->onRelease ? g_driver->onRelease() : STATUS_SUCCESS;
}

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  record("d0entry " + std::to_string(int(previous)));
  return g_driver->onD0Entry ? g_driver->onD0Entry(previous) : STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  record("d0exit " + std::to_string(int(target)));
  return g_driver->onD0Exit ? g_driver->onD0Exit(target) : STATUS_SUCCESS;
}

NTSTATUS D0EntryPostInterruptsEnabled(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  record("d0entry-post-interrupts " + std::to_string(int(previous)));
  return g_driver->onD0EntryPostInterruptsEnabled(previous);
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  Driver& d = *g_driver;
  record("add");
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = Prepare;
  pnp.EvtDeviceReleaseHardware = Release;
  pnp.EvtDeviceD0Entry = D0Entry;
  pnp.EvtDeviceD0Exit = D0Exit;
  if (d.onD0EntryPostInterruptsEnabled) pnp.EvtDeviceD0EntryPostInterruptsEnabled = D0EntryPostInterruptsEnabled;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDF_FILEOBJECT_CONFIG fc;
  WDF_FILEOBJECT_CONFIG_INIT(&fc, FileCreate, FileClose, FileCleanup);
  WdfDeviceInitSetFileObjectConfig(init, &fc, WDF_NO_OBJECT_ATTRIBUTES);
  DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\Vek0");
  NTSTATUS st = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(st)) return st;
  WdfDeviceInitSetDeviceType(init, kDeviceType);
  WdfDeviceInitSetExclusive(init, d.exclusive ? TRUE : FALSE);
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, TEST_CONTEXT);
  st = WdfDeviceCreate(&init, &attrs, &d.device);
  if (!NT_SUCCESS(st)) return st;
  DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\Vek0");
  st = WdfDeviceCreateSymbolicLink(d.device, &link);
  if (!NT_SUCCESS(st)) return st;
  st = WdfDeviceCreateDeviceInterface(d.device, &kInterface, nullptr);
  if (!NT_SUCCESS(st)) return st;
  for (WDFSPINLOCK* l : {&d.irqLock, &d.lockA, &d.lockB}) {
    st = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, l);
    if (!NT_SUCCESS(st)) return st;
  }
  for (unsigned i = 0; i < d.interruptCount; ++i) {
    WDF_INTERRUPT_CONFIG ic;
    WDF_INTERRUPT_CONFIG_INIT(&ic, Isr, Dpc);
    ic.SpinLock = d.irqLock;
    st = WdfInterruptCreate(d.device, &ic, WDF_NO_OBJECT_ATTRIBUTES, &d.interrupts[i]);
    if (!NT_SUCCESS(st)) return st;
  }
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchSequential);
  qc.EvtIoDeviceControl = IoDeviceControl;
  qc.EvtIoRead = IoRead;
  qc.AllowZeroLengthRequests = d.allowZeroLength ? TRUE : FALSE;
  WDF_OBJECT_ATTRIBUTES qa;
  WDF_OBJECT_ATTRIBUTES_INIT(&qa);
  if (d.defaultQueuePassive) qa.ExecutionLevel = WdfExecutionLevelPassive;
  st = WdfIoQueueCreate(d.device, &qc, &qa, &d.defaultQueue);
  if (!NT_SUCCESS(st)) return st;
  WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
  if (!d.manualQueuePowerManaged) qc.PowerManaged = WdfFalse;
  st = WdfIoQueueCreate(d.device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &d.manualQueue);
  if (!NT_SUCCESS(st)) return st;
  WDF_OBJECT_ATTRIBUTES pa;
  WDF_OBJECT_ATTRIBUTES_INIT(&pa);
  pa.ParentObject = d.device;
  WDF_WORKITEM_CONFIG wc;
  WDF_WORKITEM_CONFIG_INIT(&wc, WorkItemFunc);
  st = WdfWorkItemCreate(&wc, &pa, &d.workItem);
  if (!NT_SUCCESS(st)) return st;
  WDF_TIMER_CONFIG tc;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, TimerFunc, 1000);
  st = WdfTimerCreate(&tc, &pa, &d.timer);
  if (!NT_SUCCESS(st)) return st;
  return d.onAdd ? d.onAdd() : STATUS_SUCCESS;
}

NTSTATUS HarnessDriverEntry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
  record("DriverEntry");
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
  return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_driver->driver);
}

int32_t Entry(void* object, void* path) {
  return HarnessDriverEntry(static_cast<PDRIVER_OBJECT>(object), static_cast<PUNICODE_STRING>(path));
}

}  // namespace

Driver& current() { return *g_driver; }

POBJECT_ATTRIBUTES kernelHandleAttributes() {
  static OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return &attributes;
}

Driver::Driver() {
  g_driver = this;
  makePlatform(vek::host::PlatformOptions{});
}

Driver::~Driver() {
  platform_.reset();
  g_driver = nullptr;
}

void Driver::makePlatform(const vek::host::PlatformOptions& options) {
  platform_.reset();
  requestHandle_ = 0;
  vek::host::PlatformOptions o = options;
  if (o.dataDirectory == "vek-files") o.dataDirectory = vek::test::processTempDir() + "vek-platform-files";
  platform_ = std::make_unique<vek::host::Platform>(o);
  platform_->setDriverEntry(&Entry);
  platform_->setResources(defaultResources());
}

TEST_CONTEXT* Driver::context() { return HarnessGetContext(device); }

vek::host::ResourceLists Driver::defaultResources() {
  using vek::host::ResourceDescriptor;
  vek::host::ResourceLists l;
  ResourceDescriptor reg{ResourceDescriptor::Type::Port, 0x310, 32, 0, 0, 0};
  ResourceDescriptor fpga{ResourceDescriptor::Type::Port, 0x1F8, 8, 0, 0, 0};
  l.raw = {reg, fpga};
  l.translated = {reg, fpga};
  for (uint32_t i = 0; i < 3; ++i) {
    ResourceDescriptor irqRaw{ResourceDescriptor::Type::Interrupt, 0, 0, 5 + i, 5 + i, 1};
    ResourceDescriptor irqTrans{ResourceDescriptor::Type::Interrupt, 0, 0, 7, 0x70 + i, 1};
    l.raw.push_back(irqRaw);
    l.translated.push_back(irqTrans);
  }
  return l;
}

vek::host::NtStatus Driver::start() { return platform_->start(); }

vek::host::Handle Driver::openOk(vek::host::Access access) {
  auto r = platform_->open(u"\\\\.\\Vek0", access);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  requestHandle_ = r.handle;  // inRequest uses the newest handle
  return r.handle;
}

void Driver::inRequest(std::function<void()> body) {
  if (requestHandle_ == 0) requestHandle_ = openOk();
  onIoctl = [body](WDFREQUEST r, size_t, size_t, ULONG) {
    body();
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  platform_->deviceIoControl(requestHandle_, kIoctlAny, {}, 0);
}

}  // namespace harness
