#pragma once
// A device library a session may own while its caller keeps the real one (a test or a
// benchmark that inspects and faults its simulated board): every call goes on to it.

#include <memory>
#include <string_view>
#include <vector>

#include "usb/device.h"

namespace vmx::usb {

class BorrowedLibrary final : public DeviceLibrary {
  public:
    explicit BorrowedLibrary(DeviceLibrary& inner) : inner_(inner) {}
    Status Open(std::string_view description, uint32_t flags,
                std::unique_ptr<Channel>& channel) override {
        return inner_.Open(description, flags, channel);
    }
    Status List(std::vector<BridgeInfo>& found) override { return inner_.List(found); }
    void Select(const BridgeMatch& match) override { inner_.Select(match); }

  private:
    DeviceLibrary& inner_;
};

}  // namespace vmx::usb
