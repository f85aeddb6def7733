#pragma once
// gRPC's default poller on Linux keeps one set of every connection of the process and lets
// whichever gRPC thread waits first poll it for all of them; the event then goes to the thread
// that waits for it, a wake-up more on every call and every streamed event. With gRPC's `poll`
// strategy each thread polls the connections of its own calls: a controller's call is read
// where it waits, and the streams of the other clients are not its work. Set for the process
// before its first gRPC object, unless GRPC_POLL_STRATEGY already says otherwise.

namespace vmx::service {

void PreferOwnPollers();

}  // namespace vmx::service
