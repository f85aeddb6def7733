#pragma once
// The last-resort stop. Some ends of the process skip the dialog's end: Qt calls exit(1) when
// the display connection breaks, and a library may call exit() or quick_exit(). While an
// ExitStop is armed, such an end runs the session's End() first (the stop through the one stop
// path, then the bridge closed) and says on `errors` when that stop was not confirmed. The
// hooks are registered with the C library once per process; a normal end disarms them first,
// so they do nothing after the dialog has ended.

#include <ostream>

#include "session/session.h"

namespace vmx {

// "vmx7804: the stop may not have reached the chip: WHY: the axis may still be moving" on
// `errors` when a due stop was not confirmed; nothing otherwise. Returns whether it wrote.
bool ReportUnconfirmedStop(const StopReport& report, std::ostream& errors);

class ExitStop final {
  public:
    // `session` and `errors` must outlive the ExitStop; only one may be armed at a time.
    ExitStop(Session& session, std::ostream& errors);
    ~ExitStop();  // disarms
    ExitStop(const ExitStop&) = delete;
    ExitStop& operator=(const ExitStop&) = delete;

    // From now on an exit() runs nothing of this session.
    void Disarm();
    bool armed() const;

    // What the hooks run: End() and its report, once. Public for the hooks only.
    void RunOnce();

  private:
    Session& session_;
    std::ostream& errors_;
};

}  // namespace vmx
