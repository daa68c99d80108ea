// The one handle a vekctl run holds, and the failure of a library call as
// an exception that carries what the device answered.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "public/vek_client.h"

namespace vek::ctl {

class DeviceError : public std::runtime_error {
 public:
  DeviceError(std::string request, int error, int32_t status)
      : std::runtime_error(request), request_(std::move(request)), error_(error), status_(status) {}
  const std::string& request() const { return request_; }
  int error() const { return error_; }
  int32_t status() const { return status_; }

 private:
  std::string request_;
  int error_;
  int32_t status_;
};

class Device {
 public:
  // Opens for reading and writing: the device is exclusive, so a narrower
  // access would gain nothing and lose the write requests.
  explicit Device(const std::string& path);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  vek_device* get() const { return device_; }
  // Throws DeviceError unless rc is VEK_OK.
  void check(int rc, const char* request) const;
  const char* transport() const { return vek_transport_name(device_); }

 private:
  vek_device* device_ = nullptr;
};

// The readable name of an NTSTATUS: the driver's name for it, or its hex.
std::string statusText(int32_t status);

}  // namespace vek::ctl
