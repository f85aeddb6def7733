/*
 * Forwards each library and channel call to an inner library and adds one to a single count on
 * each channel write. Open wraps the channel that the inner library hands out, and the wrapper
 * holds a reference to the count kept in the library. The library must therefore outlive the
 * channels it opened, and the inner library must outlive this one.
 */
#pragma once
// A device library around another that counts the writes on its channels: each write is one
// exchange with the bridge, so tests count exchanges at the USB layer, not register calls.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "usb/device.h"

namespace vmx::sessiontest {

class CountingLibrary final : public usb::DeviceLibrary {
  public:
    explicit CountingLibrary(usb::DeviceLibrary& inner) : inner_(inner) {}

    usb::Status Open(std::string_view description, uint32_t flags,
                     std::unique_ptr<usb::Channel>& channel) override {
        // Opened into a local first, so the caller's channel stays as it was when the inner open
        // fails.
        std::unique_ptr<usb::Channel> opened;
        const usb::Status status = inner_.Open(description, flags, opened);
        if (status == usb::Status::Ok)
            channel = std::make_unique<CountingChannel>(std::move(opened), writes_);
        return status;
    }
    usb::Status List(std::vector<usb::BridgeInfo>& found) override { return inner_.List(found); }
    void Select(const usb::BridgeMatch& match) override { inner_.Select(match); }

    // Writes on every channel opened so far.
    uint64_t writes() const { return writes_; }

  private:
    class CountingChannel final : public usb::Channel {
      public:
        CountingChannel(std::unique_ptr<usb::Channel> inner, uint64_t& writes)
            : inner_(std::move(inner)), writes_(writes) {}
        usb::Status Reset() override { return inner_->Reset(); }
        usb::Status Purge(uint32_t mask) override { return inner_->Purge(mask); }
        usb::Status SetBitMode(uint8_t lineMask, uint8_t mode) override {
            return inner_->SetBitMode(lineMask, mode);
        }
        usb::Status SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override {
            return inner_->SetTimeouts(readTimeoutMs, writeTimeoutMs);
        }
        usb::Status Write(std::span<const uint8_t> data, uint32_t& written) override {
            // Counted before the call, so a write that fails or sends only part of its data counts
            // too.
            ++writes_;
            return inner_->Write(data, written);
        }
        usb::Status Read(std::span<uint8_t> buffer, uint32_t& received) override {
            return inner_->Read(buffer, received);
        }
        usb::Status Close() override { return inner_->Close(); }

      private:
        std::unique_ptr<usb::Channel> inner_;
        // Refers to the library's count, so writes on several channels add up to one total.
        uint64_t& writes_;
    };

    usb::DeviceLibrary& inner_;
    uint64_t writes_ = 0;
};

}  // namespace vmx::sessiontest
